// Builds PCF reply messages byte by byte for the exchange tests, with the
// platform's builders (common/pcf.h), not the package's code: the replies
// the package is tested on are laid out by code other than the code under
// test.
#ifndef ZEPH_TESTS_EXCHANGE_PCF_BUILDER_H
#define ZEPH_TESTS_EXCHANGE_PCF_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/pcf.h"

namespace zeph::testing {

class ReplyBuilder {
 public:
  // A response header: type 2, length 36, version 1, command 38.
  ReplyBuilder(int32_t sequence, int32_t control, int32_t reason = 0) {
    for (int32_t v : {kx::pcf::kTypeResponse, kx::pcf::kHeaderLength,
                      kx::pcf::kHeaderVersion, kx::pcf::kCommandEscape,
                      sequence, control, reason ? 2 : 0, reason, 0}) {
      put(v);
    }
  }
  ReplyBuilder& integer(int32_t parameter, int32_t value) {
    begin(kx::pcf::kTypeInteger, kx::pcf::kIntegerLength);
    put(parameter);
    put(value);
    return counted();
  }
  // A string parameter; structure length rounded up to a multiple of 4
  // unless given.
  static constexpr int32_t kFitting = INT32_MIN;
  ReplyBuilder& string(const std::string& text,
                       int32_t structure_length = kFitting,
                       int32_t string_length = kFitting) {
    const auto padded = static_cast<int32_t>((20 + text.size() + 3) / 4 * 4);
    begin(kx::pcf::kTypeString,
          structure_length == kFitting ? padded : structure_length);
    put(kx::pcf::kParameterEscapeText);
    put(0);
    put(string_length == kFitting ? static_cast<int32_t>(text.size())
                                  : string_length);
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.resize(start_ + static_cast<size_t>(padded), 0);
    return counted();
  }
  ReplyBuilder& integer_list(int32_t parameter,
                             const std::vector<int32_t>& values) {
    begin(kx::pcf::kTypeIntegerList,
          static_cast<int32_t>(16 + 4 * values.size()));
    put(parameter);
    put(static_cast<int32_t>(values.size()));
    for (int32_t v : values) put(v);
    return counted();
  }
  ReplyBuilder& string_list(const std::vector<std::string>& strings,
                            int32_t string_length) {
    const size_t data = strings.size() * static_cast<size_t>(string_length);
    const auto padded = static_cast<int32_t>((24 + data + 3) / 4 * 4);
    begin(kx::pcf::kTypeStringList, padded);
    put(3000);
    put(0);
    put(static_cast<int32_t>(strings.size()));
    put(string_length);
    for (const auto& s : strings) {
      std::string fixed = s;
      fixed.resize(static_cast<size_t>(string_length), ' ');
      bytes_.insert(bytes_.end(), fixed.begin(), fixed.end());
    }
    bytes_.resize(start_ + static_cast<size_t>(padded), 0);
    return counted();
  }
  // Any structure: type, length and raw content after the two.
  // With `pad`, zero bytes up to the stated length follow, so that the
  // next structure starts where the length says; without, the structure
  // claims bytes that are not there.
  ReplyBuilder& raw(int32_t type, int32_t length,
                    const std::vector<int32_t>& fields = {}, bool pad = true) {
    begin(type, length);
    for (int32_t v : fields) put(v);
    if (pad && length > 0 &&
        bytes_.size() < start_ + static_cast<size_t>(length)) {
      bytes_.resize(start_ + static_cast<size_t>(length), 0);
    }
    return counted();
  }
  // Overrides the header's parameter count.
  ReplyBuilder& parameter_count(int32_t count) {
    kx::pcf::write_int32(bytes_.data() + kx::pcf::HeaderOffset::kParameterCount,
                         count);
    count_fixed_ = true;
    return *this;
  }
  std::vector<unsigned char> bytes() const { return bytes_; }

 private:
  void put(int32_t v) {
    unsigned char b[4];
    kx::pcf::write_int32(b, v);
    bytes_.insert(bytes_.end(), b, b + 4);
  }
  void begin(int32_t type, int32_t length) {
    start_ = bytes_.size();
    put(type);
    put(length);
  }
  ReplyBuilder& counted() {
    if (!count_fixed_) {
      unsigned char* count =
          bytes_.data() + kx::pcf::HeaderOffset::kParameterCount;
      kx::pcf::write_int32(count, kx::pcf::read_int32(count) + 1);
    }
    return *this;
  }
  std::vector<unsigned char> bytes_;
  size_t start_ = 0;
  bool count_fixed_ = false;
};

}  // namespace zeph::testing

#endif  // ZEPH_TESTS_EXCHANGE_PCF_BUILDER_H
