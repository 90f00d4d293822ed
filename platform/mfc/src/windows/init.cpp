// On Windows the module is initialised by DllMain at load time (a DLL) or by
// the program itself; nothing is left to do lazily.
#include "../internal.h"

namespace mfclite_detail {

void EnsureModuleInitialized() {}

// DllMain's DLL_THREAD_DETACH calls NotifyThreadEnding. A program that
// links the library directly has no DllMain: its threads' window objects stay
// until it destroys them itself.
void WatchThreadEnds() {}

}  // namespace mfclite_detail
