// The one error type inside the platform: ok, or a reason code with a text
// that says what failed and why (an operating-system or SQLite message
// included). Each edge turns it into its own form in one place: the verbs
// into completion and reason codes, the command server into an E message,
// the tools into a line on standard error and an exit code, the queue
// manager into a log line.
//
// The reason is one of the codes of common/reasons.h: a KXRC_* code of the
// interface, or one of the command server's 3000-range codes.
//
// Thread-safety: a value type; distinct objects may be used on distinct
// threads.
#ifndef KX_COMMON_STATUS_H
#define KX_COMMON_STATUS_H

#include <cstdint>
#include <string>
#include <utility>

#include "kx/kx.h"

namespace kx {

class [[nodiscard]] Status {
 public:
  // Ok.
  Status() = default;
  static Status error(int32_t reason, std::string text) {
    return Status(reason == KXRC_NONE ? KXRC_UNEXPECTED_ERROR : reason,
                  std::move(text));
  }

  bool ok() const { return reason_ == KXRC_NONE; }
  int32_t reason() const { return reason_; }
  // What failed; empty when ok.
  const std::string& text() const { return text_; }

  // The same failure with `what` in front: "what: text". Ok stays ok.
  Status context(const std::string& what) const {
    return ok() ? *this : Status(reason_, what + ": " + text_);
  }

 private:
  Status(int32_t reason, std::string text)
      : reason_(reason), text_(std::move(text)) {}

  int32_t reason_ = KXRC_NONE;
  std::string text_;
};

}  // namespace kx

#endif  // KX_COMMON_STATUS_H
