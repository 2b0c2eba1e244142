// OpenSSL's error queue as the text appended to every TLS error.
#include <openssl/err.h>

#include "security/tls_internal.h"

namespace kx::security::tls {

std::string openssl_reasons() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    char buffer[256];
    if (reason == nullptr) {
      ERR_error_string_n(e, buffer, sizeof buffer);
      reason = buffer;
    }
    if (text.find(reason) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text.empty() ? std::string("no reason given") : text;
}

}  // namespace kx::security::tls
