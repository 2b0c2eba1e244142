// Secrets in memory: passwords, salted passwords, keys. A Secret holds its
// bytes in one allocation of exactly their size and wipes them with
// OPENSSL_cleanse when it is cleared, moved from or destroyed, so a secret
// lives in memory only as long as its owner keeps it.
//
// Ownership: a Secret owns its bytes; it can be moved, never copied (a copy
// would be one more place to wipe). Views into it are valid until it is
// cleared, moved from or destroyed.
//
// Thread-safety: a value type; distinct objects may be used on distinct
// threads, one object by one thread at a time.
#ifndef KX_SECURITY_SECRET_H
#define KX_SECURITY_SECRET_H

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace kx::security {

class Secret {
 public:
  Secret() = default;
  // A copy of `bytes`; the caller wipes its own copy (see take and wipe).
  explicit Secret(std::string_view bytes);
  ~Secret() { clear(); }
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // The bytes of *text, which is wiped and emptied.
  static Secret take(std::string* text);

  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.get()), size_);
  }
  const unsigned char* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Wipes the bytes and empties the secret.
  void clear();

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  size_t size_ = 0;
};

// A secret is never printed: writing one to a stream does not compile.
std::ostream& operator<<(std::ostream& out, const Secret& secret) = delete;

// Wipes every byte a std::string holds (its whole capacity, not only its
// size) and empties it: for the buffers a secret passes through on its way
// into a Secret (a line read from a file, an environment copy).
void wipe(std::string* text);

}  // namespace kx::security

#endif  // KX_SECURITY_SECRET_H
