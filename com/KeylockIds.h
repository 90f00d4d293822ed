/* The Keylock service object's identities, for a program that creates it:
 * the ProgID, narrow and wide, the CLSID and the IID of its own dispatch
 * interface, as constants and in registry form. Plain C (and C++) over the
 * Win32 types; installed as <Keylock/KeylockIds.h>. The service object's own
 * definitions (com/KeylockGuids.cpp) are made from the same initialisers. */
#ifndef KEYLOCK_IDS_H
#define KEYLOCK_IDS_H

#include <windows.h>

/* The ProgID a control object creates the service object by. */
#ifndef KEYLOCK_PROGID
#define KEYLOCK_PROGID "ZOROPOS.RIZEZ232.SO"
#endif
/* The same as a wide string, for CLSIDFromProgID. */
#define KEYLOCK_PROGID_W L"ZOROPOS.RIZEZ232.SO"

/* {065F9E64-3F23-4ED3-A261-C45377445CF0} */
#define KEYLOCK_CLSID_TEXT "{065F9E64-3F23-4ED3-A261-C45377445CF0}"
#define KEYLOCK_CLSID_INIT {0x065F9E64, 0x3F23, 0x4ED3, {0xA2, 0x61, 0xC4, 0x53, 0x77, 0x44, 0x5C, 0xF0}}
/* {655187CD-D386-4DC3-85A0-7E7B57BB3A67}: answers as IDispatch does. */
#define KEYLOCK_IID_TEXT "{655187CD-D386-4DC3-85A0-7E7B57BB3A67}"
#define KEYLOCK_IID_INIT {0x655187CD, 0xD386, 0x4DC3, {0x85, 0xA0, 0x7E, 0x7B, 0x57, 0xBB, 0x3A, 0x67}}

/* Constants of the translation unit that includes this header (internal
 * linkage, so any number of files may include it). */
static const CLSID KEYLOCK_CLSID = KEYLOCK_CLSID_INIT;
static const IID KEYLOCK_IID = KEYLOCK_IID_INIT;

#endif /* KEYLOCK_IDS_H */
