// The resource and control identifiers of KeylockSetup.exe. The Wine lane's
// window probe (tests/wine/setup_probe.cpp) finds the controls by these
// numbers, so they are part of what the window promises.
#pragma once

#define IDI_SETUP 1
#define IDD_MAIN 100
#define IDD_DEVICES 101
#define IDD_LIVE 102
#define IDD_DOCTOR 103
#define IDD_DEVICE_EDIT 104
#define IDD_ABOUT 105

// The main window. Each page is a child dialog with the control id of its
// own dialog resource.
#define IDC_TABS 1000
#define IDC_ABOUT 1001
#define IDC_PAGE_DEVICES IDD_DEVICES
#define IDC_PAGE_LIVE IDD_LIVE
#define IDC_PAGE_DOCTOR IDD_DOCTOR

// Devices
#define IDC_DEV_LIST 1100
#define IDC_DEV_ADD 1101
#define IDC_DEV_CHANGE 1102
#define IDC_DEV_REMOVE 1103
#define IDC_DEV_REFRESH 1104
#define IDC_DEV_LIVE 1105
#define IDC_DEV_STATUS 1106
#define IDC_DEV_LABEL 1107

// The add/change dialog
#define IDC_EDIT_NAME 1200
#define IDC_EDIT_VIEW 1201
#define IDC_EDIT_POLL 1202
#define IDC_EDIT_ERROR 1203
#define IDC_EDIT_NAME_LABEL 1204
#define IDC_EDIT_VIEW_LABEL 1205
#define IDC_EDIT_POLL_LABEL 1206
#define IDC_EDIT_POLL_NOTE 1207

// Live test
#define IDC_LIVE_DEVICE 1300
#define IDC_LIVE_OPEN 1301
#define IDC_LIVE_CLOSE 1302
#define IDC_LIVE_ENABLE 1303
#define IDC_LIVE_FREEZE 1304
#define IDC_LIVE_POSITION 1305
#define IDC_LIVE_RAW 1306
#define IDC_LIVE_EVENTS 1307
#define IDC_LIVE_LEVEL 1308
#define IDC_LIVE_HEALTH 1309
#define IDC_LIVE_HEALTH_TEXT 1310
#define IDC_LIVE_TRACE 1311
#define IDC_LIVE_STATUS 1312
#define IDC_LIVE_POWER 1313
#define IDC_LIVE_EVENTS_LABEL 1314
#define IDC_LIVE_LEVEL_LABEL 1315
#define IDC_LIVE_CLEAR 1316

// Doctor
#define IDC_DOC_LIST 1400
#define IDC_DOC_RUN 1401
#define IDC_DOC_COPY 1402
#define IDC_DOC_SUMMARY 1403

// About
#define IDC_ABOUT_TEXT 1500
