// The class library the product is written on: the MFC-like classes, on the
// real Win32/COM in the Windows builds and on the stand-in on Linux.
#pragma once

#include "mfclite/object.h"
#include "mfclite/cstring.h"
#include "mfclite/exceptions.h"
#include "mfclite/oblist.h"
#include "mfclite/cmdtarget.h"
#include "mfclite/wnd.h"
#include "mfclite/dispdriver.h"
#include "mfclite/thread.h"
#include "mfclite/module.h"
