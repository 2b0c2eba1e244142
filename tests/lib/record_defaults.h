/* The records' default initialisers as a C translation unit built them. */
#ifndef KX_TESTS_RECORD_DEFAULTS_H
#define KX_TESTS_RECORD_DEFAULTS_H

#include "kx/kx.h"

#ifdef __cplusplus
extern "C" {
#endif

void kx_c_record_defaults(KXOD *od, KXMD *md, KXGMO *gmo, KXPMO *pmo);

#ifdef __cplusplus
}
#endif

#endif /* KX_TESTS_RECORD_DEFAULTS_H */
