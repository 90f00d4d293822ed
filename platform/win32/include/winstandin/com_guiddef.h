// DEFINE_GUID in its two forms, chosen again at each inclusion (no include
// guard, on purpose): without INITGUID it declares the GUID, with INITGUID
// (see <initguid.h>) it defines it. Definitions are weak, so a GUID defined
// in several translation units of one module is one object.
#include "types.h"

#ifdef DEFINE_GUID
#undef DEFINE_GUID
#endif

#ifdef INITGUID
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  EXTERN_C __attribute__((weak)) const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#else
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) EXTERN_C const GUID name
#endif
