// The interpreter's SAA REXX interface, included the same way everywhere.
#ifndef ZEPH_REXXVARS_SAA_H
#define ZEPH_REXXVARS_SAA_H

#ifndef INCL_REXXSAA
#define INCL_REXXSAA
#endif
#include <rexxsaa.h>

#endif  // ZEPH_REXXVARS_SAA_H
