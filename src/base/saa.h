// The interpreter's SAA REXX interface, included the same way everywhere:
// the floor of the package, below every room that names its types.
#ifndef ZEPH_BASE_SAA_H
#define ZEPH_BASE_SAA_H

#ifndef INCL_REXXSAA
#define INCL_REXXSAA
#endif
#include <rexxsaa.h>

#endif  // ZEPH_BASE_SAA_H
