// Fuzz target: arbitrary bytes as a received reply, walked as the reply
// collection walks it. Every value the sink receives must lie inside the
// data; the sanitizers catch any read outside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exchange/reply_walk.h"

namespace {

class CheckingSink : public zeph::ResponseSink {
 public:
  CheckingSink(const unsigned char* data, size_t size)
      : data_(data), size_(size) {}
  void store_count(RXSTRING, uint32_t count) override {
    if (count != 1) abort();
  }
  void store_element(RXSTRING name, RXSTRING value) override {
    if (name.strlength >= zeph::kElementNameAreaSize) abort();
    const auto* at = reinterpret_cast<const unsigned char*>(value.strptr);
    if (at < data_ || at > data_ + size_ ||
        value.strlength > static_cast<size_t>(data_ + size_ - at)) {
      abort();
    }
  }

 private:
  const unsigned char* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy: any read past the data is out of bounds.
  std::vector<unsigned char> reply(data, data + size);
  CheckingSink sink(reply.data(), reply.size());
  char stem_name[] = "R.";
  const zeph::ResponseStem stem{{2, stem_name}, {2, stem_name}};
  zeph::read_reply_header(reply.data(), reply.size());
  zeph::walk_reply_parameters(reply.data(), reply.size(), 1, stem, sink);
  return 0;
}
