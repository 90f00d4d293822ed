// A folder that may use opos/ and hardware/, including both by their layer
// paths: builds.
#include "hardware/PortIo.h"
#include "opos/Opos.h"

int AllowedFixture() { return PIDX_State; }
