// Which names the package may store into. Regina's variable pool stores
// under some names that are no REXX variable symbol at all (a name that
// starts with a digit or a period, such as "1" or "1.0"), and a variable
// stored under such a name changes how the calling program resolves every
// compound variable whose tail is that constant. The package therefore
// checks each name it composes itself before it asks for the store.
//
// Pure functions over the text; no state, no interpreter call, any thread.
#ifndef ZEPH_REXXVARS_SYMBOL_H
#define ZEPH_REXXVARS_SYMBOL_H

#include <cstddef>

#include "base/saa.h"

namespace zeph {

// True when the `length` characters at `name` form a REXX variable symbol,
// simple (X1), stem (S.) or compound (S.1, S.A.2, S..): at least one
// character; the first neither a digit nor a period; every character a
// letter (either case), a digit, or one of . ! ? _ and the three extra
// symbol characters Regina takes in program text and in the variable pool,
// @ # $. Anything else (a blank, any other punctuation, a control
// character, a byte above 127) is no symbol character. The length is not
// limited here. False for a null `name`.
bool is_variable_symbol(const char* name, size_t length);

// True when the count name that put_var0 composes for `stem` (its text as
// rexxvars.h reads a name, followed by "0") is a REXX variable symbol. False
// when a zero byte lies within the stem's given length: put_var0 refuses
// such a name rather than store under the shorter text before the zero.
bool is_count_name_symbol(const RXSTRING& stem);

}  // namespace zeph

#endif  // ZEPH_REXXVARS_SYMBOL_H
