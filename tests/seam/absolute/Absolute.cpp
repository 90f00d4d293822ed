// A folder that may use opos/ only, including a header of a folder above it.
#include "service/Keylock.h"

int AbsoluteFixture() { return 0; }
