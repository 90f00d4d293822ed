// Self-registration codes for in-process servers (SELFREG_E_CLASS and
// SELFREG_E_TYPELIB), on top of <ole2.h>.
#pragma once

#include "ole2.h"

#ifndef SELFREG_E_TYPELIB
#define SELFREG_E_TYPELIB _HRESULT_TYPEDEF_(0x80040200L)
#endif
#ifndef SELFREG_E_CLASS
#define SELFREG_E_CLASS _HRESULT_TYPEDEF_(0x80040201L)
#endif
