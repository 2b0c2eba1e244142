// The connection parameters: a queue manager's name, or a parameter stem
// whose elements QM, CQ, RQ and TO override the command function's defaults.

#include <cstring>

#include "rexxvars/pool.h"
#include "rexxvars/rexxvars.h"
#include "trace/trace.h"

namespace zeph {
namespace {

using pool::ComposedName;
using pool::counted;
using pool::OwnBuffer;

// An element is fetched into the own buffer under its composed name.
struct Element {
  ComposedName name;
  size_t name_length = 0;
  OwnBuffer value;
  pool::OwnFetch fetch;
};

// Returns false (and traces the refusal) when the element name does not fit.
bool fetch_element(const RXSTRING& stem, const char* tail, Element* element) {
  if (!pool::compose_name(stem, tail, element->name, &element->name_length)) {
    pool::trace_name_too_long(kTraceGetVar, element->name_length);
    return false;
  }
  element->fetch =
      pool::fetch_into(element->name, element->name_length, element->value);
  return true;
}

bool same_letter(char a, char b) {
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return lower(a) == lower(b);
}

// The value is taken only when the request returned 0, the value is not
// empty, and it does not begin with the element's own name (the text REXX
// gives an unassigned variable), letters compared without regard to case.
bool value_is_usable(const Element& element) {
  if (element.fetch.code != 0 || element.fetch.seen_length == 0) return false;
  if (element.fetch.seen_length < element.name_length) return true;
  for (size_t i = 0; i < element.name_length; ++i) {
    if (!same_letter(element.value[i], element.name[i])) return true;
  }
  return false;
}

// The "rc " line of one element; `length` is the figure after the "/".
void trace_element(Element& element, unsigned long length) {
  pool::trace_rc_line(
      kTraceGetVar, element.fetch.code,
      counted(element.name, element.name_length),
      counted(element.value, element.fetch.seen_length),
      pool::terminated_length(element.value, element.fetch.seen_length),
      length);
}

// Clears the first 48 bytes of `target` and copies at most 48 characters of
// `text` into them; byte 49 stays as the caller left it.
void replace_name(char* target, const char* text, size_t length) {
  memset(target, 0, kQueueNameLength);
  memcpy(target, text, length < kQueueNameLength ? length : kQueueNameLength);
}

// Reads one name element into `target`. The name is refused when its
// element name does not fit (the target keeps the caller's value, yet must
// not be used as if the element were unset), or when a value that would be
// taken holds a zero byte (the target then holds the value's first 48
// bytes, to name what was refused).
RefusedName read_name_element(const RXSTRING& stem, const char* tail,
                              char* target) {
  RefusedName refusal;
  Element element;
  if (!fetch_element(stem, tail, &element)) {
    refusal.refused = true;
    return refusal;
  }
  unsigned long shown_length = element.fetch.fetched_length;
  if (value_is_usable(element)) {
    const size_t copied = element.fetch.seen_length < kQueueNameLength
                              ? element.fetch.seen_length
                              : kQueueNameLength;
    replace_name(target, element.value, copied);
    refusal.refused =
        memchr(element.value, 0, element.fetch.seen_length) != nullptr;
    refusal.length = refusal.refused ? copied : 0;
    if (!refusal.refused) shown_length = copied;
  }
  trace_element(element, shown_length);
  return refusal;
}

void read_wait_element(const RXSTRING& stem, int32_t* wait_interval) {
  Element element;
  if (!fetch_element(stem, "TO", &element)) return;
  const int32_t number =
      pool::to_int32(element.value, element.fetch.seen_length);
  if (value_is_usable(element)) *wait_interval = number;
  trace_element(element, element.fetch.fetched_length);
}

// A first argument holding a zero byte is refused whole, whatever its last
// character: its first 48 bytes name it in the queue-manager buffer.
RefusedNames refuse_parameter(char* queue_manager, RXSTRING parameter,
                              size_t zero_byte) {
  const size_t length = parameter.strlength < kQueueNameLength
                            ? parameter.strlength
                            : kQueueNameLength;
  replace_name(queue_manager, parameter.strptr, length);
  pool::trace_zero_byte(kTraceGetVar, zero_byte);
  RefusedNames refused;
  refused.queue_manager.refused = true;
  refused.queue_manager.length = length;
  return refused;
}

}  // namespace

RefusedNames get_parms_from_stem(char* queue_manager, char* command_queue,
                                 char* reply_queue, int32_t* wait_interval,
                                 RXSTRING parameter) {
  trace_line(kTraceGetVar, "Entering get_parms_from_stem ");
  const size_t zero_byte = pool::zero_byte_offset(parameter);
  if (zero_byte != pool::kNoZeroByte) {
    return refuse_parameter(queue_manager, parameter, zero_byte);
  }
  const RXSTRING text = pool::argument_name(parameter);
  const size_t length = text.strlength;

  RefusedNames refused;
  if (length == 0 || text.strptr[length - 1] != '.') {
    replace_name(queue_manager, text.strptr, length);
    trace_line(kTraceGetVar, "Queue Manager ",
               counted(queue_manager, kQueueNameLength));
    return refused;
  }

  refused.queue_manager = read_name_element(text, "QM", queue_manager);
  refused.command_queue = read_name_element(text, "CQ", command_queue);
  refused.reply_queue = read_name_element(text, "RQ", reply_queue);
  read_wait_element(text, wait_interval);
  trace_line(kTraceGetVar, "Leaving get_parms_from_stem ");
  return refused;
}

}  // namespace zeph
