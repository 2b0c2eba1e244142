// kxqm's command line. Options are parsed with getopt_long over the whole
// command line, so they may come before or after the command and the name,
// with `--opt=value` or `--opt value`; `--` ends them. Each command then
// checks that it was given only the options it takes (check_form).
#ifndef KX_TOOLS_KXQM_OPTIONS_H
#define KX_TOOLS_KXQM_OPTIONS_H

#include <string>

#include "shared.h"

namespace kxqm {

// Parses argv into *o: kOk when the command line parsed, else the exit
// code after saying why. --help and --version print their text, set *done
// and give kOk.
int parse_options(int argc, char** argv, Options* o, bool* done);

// Usage error unless the command got a name (when it needs one), nothing
// more, and only the options in `allowed` (by short letter).
int check_form(const Options& o, bool needs_name, const std::string& allowed);

}  // namespace kxqm

#endif  // KX_TOOLS_KXQM_OPTIONS_H
