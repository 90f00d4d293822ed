// What the activation tests know about the test server: its class, the
// members of its dispatch interface and how it reports loads and unloads.
#pragma once

#include <objbase.h>

// {5B0C7E2A-93D1-4F6B-8C1E-2A7D40E9B311}
static const CLSID CLSID_ComTestServer = {0x5B0C7E2A, 0x93D1, 0x4F6B, {0x8C, 0x1E, 0x2A, 0x7D, 0x40, 0xE9, 0xB3, 0x11}};

// DISPID 1 "Add"(a, b) -> a + b as VT_I4; arguments converted as OLE
// Automation converts them. DISPID_VALUE (property get) -> 42.
#define COM_TEST_SERVER_DISPID_ADD 1

// Environment variables the server keeps: the number of times it has been
// loaded into the process, and "1" once its last unload has run.
#define COM_TEST_SERVER_LOADS_VAR "COM_TEST_SERVER_LOADS"
#define COM_TEST_SERVER_UNLOADED_VAR "COM_TEST_SERVER_UNLOADED"
