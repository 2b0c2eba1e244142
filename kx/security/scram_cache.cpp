// Salted passwords a process has already paid PBKDF2 for.
#include <string>

#include "security/scram.h"
#include "security/scram_internal.h"

namespace kx::security::scram {
namespace {

// Each field with its length in front, so that no two different
// (user, password, salt, count) give the same bytes.
void append_field(std::string* out, std::string_view field) {
  *out += std::to_string(field.size());
  *out += ':';
  *out += field;
}

}  // namespace

SaltedPasswordCache::SaltedPasswordCache(size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity) {
  std::string key;
  // Without a random key the cache keeps nothing (tag() gives "" and find
  // never matches), so a failing generator costs speed, never safety.
  if (internal::random_bytes(kKeySize, &key)) tag_key_ = Secret::take(&key);
  wipe(&key);
}

SaltedPasswordCache::~SaltedPasswordCache() { clear(); }

std::string SaltedPasswordCache::tag(std::string_view user,
                                     const Secret& password,
                                     std::string_view salt,
                                     int iterations) const {
  if (tag_key_.empty()) return std::string();
  std::string input;
  append_field(&input, user);
  append_field(&input, password.view());
  append_field(&input, salt);
  append_field(&input, std::to_string(iterations));
  std::string out;
  bool ok = internal::hmac(tag_key_.view(), input, &out);
  wipe(&input);
  return ok ? out : std::string();
}

bool SaltedPasswordCache::find(std::string_view user, const Secret& password,
                               std::string_view salt, int iterations,
                               Secret* out) {
  std::string wanted = tag(user, password, salt, iterations);
  if (wanted.empty()) return false;
  MutexLock lock(mutex_);
  for (const Entry& entry : entries_) {
    if (internal::equal_keys(entry.tag, wanted)) {
      *out = Secret(entry.salted.view());
      return true;
    }
  }
  return false;
}

void SaltedPasswordCache::store(std::string_view user, const Secret& password,
                                std::string_view salt, int iterations,
                                const Secret& salted) {
  std::string entry_tag = tag(user, password, salt, iterations);
  if (entry_tag.empty()) return;
  MutexLock lock(mutex_);
  for (const Entry& entry : entries_) {
    if (internal::equal_keys(entry.tag, entry_tag)) return;
  }
  while (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(Entry{entry_tag, Secret(salted.view())});
}

void SaltedPasswordCache::clear() {
  MutexLock lock(mutex_);
  entries_.clear();
}

}  // namespace kx::security::scram
