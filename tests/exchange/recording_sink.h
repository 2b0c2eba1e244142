// A ResponseSink that records every store in order. A test double: the
// walk's storing is checked here without an interpreter; the real variable
// pool is exercised by the command function's REXX tests.
#ifndef ZEPH_TESTS_EXCHANGE_RECORDING_SINK_H
#define ZEPH_TESTS_EXCHANGE_RECORDING_SINK_H

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/reply_walk.h"

namespace zeph::testing {

class RecordingSink : public ResponseSink {
 public:
  // "count <stem> <n>" or "set <name>=<value>", in call order.
  std::vector<std::string> calls;

  void store_count(RXSTRING stem_name, uint32_t count) override {
    calls.push_back("count " + text(stem_name) + " " + std::to_string(count));
  }
  void store_element(RXSTRING name, RXSTRING value) override {
    calls.push_back("set " + text(name) + "=" + text(value));
  }

 private:
  static std::string text(const RXSTRING& s) {
    return s.strptr == nullptr ? std::string("<null>")
                               : std::string(s.strptr, s.strlength);
  }
};

inline RXSTRING rx(const char* text) {
  RXSTRING s;
  s.strptr = const_cast<char*>(text);
  s.strlength = text == nullptr ? 0 : std::char_traits<char>::length(text);
  return s;
}

}  // namespace zeph::testing

#endif  // ZEPH_TESTS_EXCHANGE_RECORDING_SINK_H
