#ifndef ZEPH_PACKAGE_RESULT_H
#define ZEPH_PACKAGE_RESULT_H

#include <cstddef>

#include "base/saa.h"

namespace zeph {

// Places a result string in the interpreter's return string: copied into the
// buffer the interpreter supplied when it fits (its length on entry is its
// size), otherwise into storage obtained with RexxAllocateMemory, which the
// interpreter then owns. The length excludes any terminator. If no storage
// can be had, the text is cut to the supplied buffer rather than lost.
void place_result(PRXSTRING result, const char* text);
// The same for the first `length` bytes of `text`, which may hold zero bytes
// (a refused name is named in a result string as it was given).
void place_result(PRXSTRING result, const char* text, size_t length);

}  // namespace zeph

#endif  // ZEPH_PACKAGE_RESULT_H
