// COM and OLE Automation together, as the real <ole2.h> offers them.
#pragma once

#include "objbase.h"
#include "oleauto.h"
