// Compiled with the conformance tests' include path: a product header is not
// on it.
#include "hardware/PortIo.h"
#include "opos/Opos.h"

int ConformanceFixture() { return 0; }
