// The Win32 stand-in's umbrella header. Like the real <windows.h> built with
// WIN32_LEAN_AND_MEAN, it does not pull in COM: include <objbase.h> and
// <oleauto.h> for that.
#pragma once
#include "winstandin/types.h"
#include "winstandin/kernel.h"
#include "winstandin/synch.h"
#include "winstandin/messages.h"
#include "winstandin/user.h"
#include "winstandin/registry.h"
#include "winstandin/fileio.h"
#include "winstandin/strings.h"
#include "winstandin/crt.h"
