/*
 * Builds one-line responses and the object names used in them; success leaves the codes as
 * Response initialises them, while failure sets both.
 */
#include "command/responses.h"

#include "command/messages.h"

namespace kx::command {

Response success(const char* id, const std::string& text) {
  Response response;
  response.lines.push_back(message(id, text));
  return response;
}

Response failure(const char* id, int32_t reason, const std::string& text) {
  Response response;
  response.completion_code = 2;
  response.reason_code = reason;
  response.lines.push_back(message(id, text));
  return response;
}

// Any type but local gives QMODEL, so a further type would need its own case.
const char* type_keyword(admin::QueueType type) {
  return type == admin::QueueType::local ? "QLOCAL" : "QMODEL";
}

std::string label(const char* type, const std::string& name) {
  return std::string(type) + "(" + name + ")";
}

}  // namespace kx::command
