// CCODispatchDriver: the service object's driver for the control object's
// IDispatch. The interface is borrowed (attached without a reference) and
// used only on the thread that handed it over.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "mfclite/mfclite.h"

class CCODispatchDriver : public COleDispatchDriver {
 public:
  DISPID m_dispidSODirectIO;
  DISPID m_dispidSOStatusUpdate;

  void SODirectIO(LONG EventNumber, LONG* pData, BSTR* pString);
  void SOStatusUpdate(LONG Data);
};
