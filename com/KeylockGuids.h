// The identities of the Keylock service object's COM class: its CLSID (the
// class factory, registration) and the IID of its own dispatch interface (the
// interface table). Each is fixed for the life of the product; a client that
// includes this header may create the class by CLSID as well as by ProgID.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstddef>

// {065F9E64-3F23-4ED3-A261-C45377445CF0}
extern const CLSID CLSID_Keylock;
// {655187CD-D386-4DC3-85A0-7E7B57BB3A67}
extern const IID IID_IKeylock;

// Length of a GUID in registry form, without the terminating NUL.
constexpr size_t KEYLOCK_CLSID_CHARS = 38;

// Writes rclsid in registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// with upper-case digits, into pszBuffer. Returns FALSE (and writes an empty
// string when there is room for one) when cchBuffer cannot hold the 38
// characters and the NUL.
BOOL FormatClsid(REFCLSID rclsid, LPSTR pszBuffer, size_t cchBuffer);
