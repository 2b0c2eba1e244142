// Little-endian 32-bit fields of PCF messages (Encoding 546), read and
// written byte by byte so that alignment and the host's byte order never
// matter.
#ifndef ZEPH_EXCHANGE_PCF_H
#define ZEPH_EXCHANGE_PCF_H

#include <cstddef>
#include <cstdint>

namespace zeph::pcf {

// PCF structure types and the identifiers the escape request uses.
inline constexpr int32_t kTypeCommand = 1;
inline constexpr int32_t kTypeResponse = 2;
inline constexpr int32_t kTypeInteger = 3;
inline constexpr int32_t kTypeString = 4;
inline constexpr int32_t kTypeIntegerList = 5;
inline constexpr int32_t kTypeStringList = 6;
inline constexpr int32_t kCommandEscape = 38;
inline constexpr int32_t kParameterEscapeType = 1017;
inline constexpr int32_t kEscapeTypeKxsc = 1;
inline constexpr int32_t kParameterEscapeText = 3014;
inline constexpr int32_t kControlLast = 1;
inline constexpr size_t kHeaderSize = 36;

inline void write_int32(unsigned char* at, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  at[0] = static_cast<unsigned char>(bits);
  at[1] = static_cast<unsigned char>(bits >> 8);
  at[2] = static_cast<unsigned char>(bits >> 16);
  at[3] = static_cast<unsigned char>(bits >> 24);
}

inline int32_t read_int32(const unsigned char* at) {
  const uint32_t bits =
      static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
      static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
  return static_cast<int32_t>(bits);
}

}  // namespace zeph::pcf

#endif  // ZEPH_EXCHANGE_PCF_H
