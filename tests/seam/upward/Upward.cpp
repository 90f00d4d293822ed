// A product folder's source that reaches a folder above its own by a
// relative path; the file exists, so only the layering's check refuses it.
#include "../../../opos/Opos.h"

int UpwardFixture() { return PIDX_State; }
