// kxqm's usage synopsis (printed with every usage error and before the
// help) and its help (--help). docs/man/kxqm.1.scd says the same at length.
#ifndef KX_TOOLS_KXQM_HELP_TEXT_H
#define KX_TOOLS_KXQM_HELP_TEXT_H

namespace kxqm {

extern const char kUsageText[];
extern const char kHelpText[];

}  // namespace kxqm

#endif  // KX_TOOLS_KXQM_HELP_TEXT_H
