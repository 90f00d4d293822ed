// On Windows the module is initialised by DllMain at load time (a DLL) or by
// the program itself; nothing is left to do lazily.
#include "../internal.h"

namespace mfclite_detail {

void EnsureModuleInitialized() {}

}  // namespace mfclite_detail
