// Small helpers for tests that drive the KX verbs: records set up the way a
// program sets them up, and the verbs wrapped to return both codes.
#ifndef TESTS_HARNESS_KX_TEST_UTIL_H
#define TESTS_HARNESS_KX_TEST_UTIL_H

#include <cstring>
#include <ostream>
#include <string>

#include "kx/kx.h"

namespace kx::test {

struct Codes {
  KXLONG cc = -1;
  KXLONG rc = -1;
  bool operator==(const Codes& o) const { return cc == o.cc && rc == o.rc; }
};

inline std::ostream& operator<<(std::ostream& os, const Codes& c) {
  return os << "cc=" << c.cc << " rc=" << c.rc;
}

inline Codes ok() { return {KXCC_OK, KXRC_NONE}; }
inline Codes failed(KXLONG rc) { return {KXCC_FAILED, rc}; }
inline Codes warning(KXLONG rc) { return {KXCC_WARNING, rc}; }

inline void set_field(char* field, size_t width, const std::string& value,
                      char pad = ' ') {
  std::memset(field, pad, width);
  std::memcpy(field, value.data(), value.size() < width ? value.size() : width);
}

inline std::string field(const char* f, size_t width) {
  size_t n = 0;
  while (n < width && f[n] != '\0') ++n;
  while (n > 0 && f[n - 1] == ' ') --n;
  return std::string(f, n);
}

inline KXOD make_od(const std::string& name, const std::string& dynamic = "") {
  KXOD od = KXOD_DEFAULT;
  set_field(od.ObjectName, sizeof od.ObjectName, name);
  if (!dynamic.empty()) {
    set_field(od.DynamicQName, sizeof od.DynamicQName, dynamic);
  }
  return od;
}

inline KXMD make_md() {
  KXMD md = KXMD_DEFAULT;
  // No message type: the committed wire seeds and golden stores were made
  // from this descriptor, and must stay byte for byte what it makes.
  md.MsgType = 0;
  return md;
}

inline KXPMO make_pmo(KXLONG options = KXPMO_NO_SYNCPOINT) {
  KXPMO pmo = KXPMO_DEFAULT;
  pmo.Options = options;
  return pmo;
}

inline KXGMO make_gmo(KXLONG options = KXGMO_NO_SYNCPOINT, KXLONG wait_ms = 0) {
  KXGMO gmo = KXGMO_DEFAULT;
  gmo.Options = options;
  gmo.WaitInterval = wait_ms;
  return gmo;
}

inline Codes conn(const char* name48, KXLONG* hconn) {
  Codes c;
  KXCONN(name48, hconn, &c.cc, &c.rc);
  return c;
}

inline Codes disc(KXLONG* hconn) {
  Codes c;
  KXDISC(hconn, &c.cc, &c.rc);
  return c;
}

inline Codes open(KXLONG hconn, KXOD* od, KXLONG options, KXLONG* hobj) {
  Codes c;
  KXOPEN(hconn, od, options, hobj, &c.cc, &c.rc);
  return c;
}

inline Codes close(KXLONG hconn, KXLONG* hobj) {
  Codes c;
  KXCLOSE(hconn, hobj, KXCO_NONE, &c.cc, &c.rc);
  return c;
}

inline Codes put(KXLONG hconn, KXLONG hobj, const std::string& data,
                 KXMD* md = nullptr, KXLONG options = KXPMO_NO_SYNCPOINT) {
  KXMD local = make_md();
  KXPMO pmo = make_pmo(options);
  Codes c;
  KXPUT(hconn, hobj, md != nullptr ? md : &local, &pmo,
        static_cast<KXLONG>(data.size()), data.data(), &c.cc, &c.rc);
  return c;
}

// Gets into a buffer of `buffer_length` bytes; *data receives what was
// delivered, *length the message's full length.
inline Codes get(KXLONG hconn, KXLONG hobj, std::string* data,
                 KXLONG options = KXGMO_NO_SYNCPOINT, KXLONG wait_ms = 0,
                 KXMD* md = nullptr, KXLONG buffer_length = 65536,
                 KXLONG* length = nullptr) {
  KXMD local = make_md();
  KXGMO gmo = make_gmo(options, wait_ms);
  std::string buffer(static_cast<size_t>(buffer_length), '\0');
  KXLONG got = 0;
  Codes c;
  KXGET(hconn, hobj, md != nullptr ? md : &local, &gmo, buffer_length,
        buffer_length > 0 ? &buffer[0] : nullptr, &got, &c.cc, &c.rc);
  if (data != nullptr) {
    size_t n = got < buffer_length ? static_cast<size_t>(got)
                                   : static_cast<size_t>(buffer_length);
    *data = c.cc == KXCC_FAILED ? std::string() : buffer.substr(0, n);
  }
  if (length != nullptr) *length = got;
  return c;
}

inline Codes inq(KXLONG hconn, KXLONG hobj, KXLONG selector, KXLONG* value) {
  Codes c;
  KXINQ(hconn, hobj, 1, &selector, 1, value, 0, nullptr, &c.cc, &c.rc);
  return c;
}

inline Codes set_int(KXLONG hconn, KXLONG hobj, KXLONG selector, KXLONG value) {
  Codes c;
  KXSET(hconn, hobj, 1, &selector, 1, &value, 0, nullptr, &c.cc, &c.rc);
  return c;
}

}  // namespace kx::test

#endif  // TESTS_HARNESS_KX_TEST_UTIL_H
