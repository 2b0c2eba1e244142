/* The default initialisers as a C program sees them: compiled as C with
 * every field required (see CMakeLists.txt), handed to the C++ test that
 * compares them with the records built field by field. */
#include "record_defaults.h"

void kx_c_record_defaults(KXOD *od, KXMD *md, KXGMO *gmo, KXPMO *pmo) {
  const KXOD od_default = KXOD_DEFAULT;
  const KXMD md_default = KXMD_DEFAULT;
  const KXGMO gmo_default = KXGMO_DEFAULT;
  const KXPMO pmo_default = KXPMO_DEFAULT;
  *od = od_default;
  *md = md_default;
  *gmo = gmo_default;
  *pmo = pmo_default;
}
