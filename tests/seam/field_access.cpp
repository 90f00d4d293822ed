// Built only by the layering checks: code outside the service object's seam
// that uses its methods, and, with KEYLOCK_SEAM_REACH_FIELD, one of its
// fields, which the compiler must refuse.
#include "opos/Opos.h"
#include "service/Keylock.h"

LONG ReadState(CKeylock& keylock) {
#if defined(KEYLOCK_SEAM_REACH_FIELD)
  return keylock.State;
#else
  return keylock.GetPropertyNumber(PIDX_State);
#endif
}
