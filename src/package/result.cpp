/*
 * Hands text back to the interpreter; the overload without a length measures up to the first NUL
 * and delegates to the other.
 */
#include "package/result.h"

#include <cstring>

namespace zeph {

void place_result(PRXSTRING result, const char* text) {
  place_result(result, text, strlen(text));
}

void place_result(PRXSTRING result, const char* text, size_t length) {
  if (result->strptr == nullptr || length > result->strlength) {
    void* block = RexxAllocateMemory(static_cast<ULONG>(length + 1));
    if (block != nullptr) {
      result->strptr = static_cast<char*>(block);
    } else if (result->strptr == nullptr) {
      result->strlength = 0;
      return;
    } else {
      // Here length exceeds strlength, so this fills the supplied buffer exactly and strlength
      // already states the cut size.
      memcpy(result->strptr, text, result->strlength);
      return;
    }
  }
  memcpy(result->strptr, text, length);
  result->strlength = length;
}

}  // namespace zeph
