// CEventRecord: one queued event on its way to the control object.
//
// A record belongs to its producer until it is posted to the event window,
// then to the window's queue; whoever ends up holding it deletes it. It is
// never shared between threads: the pointer travels inside a posted message.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include "mfclite/mfclite.h"

// Event type codes.
constexpr LONG DATA_EVENT = 1;
constexpr LONG DIRECTIO_EVENT = 2;
constexpr LONG STATUS_UPDATE_EVENT = 5;

// The intermediate base between CObject and the record: nothing of its own
// beyond a destructor, so that a CObList of records can be walked as CObject*.
class CEventRecordBase : public CObject {
 public:
  CEventRecordBase() = default;
  ~CEventRecordBase() override = default;
};

class CEventRecord : public CEventRecordBase {
 public:
  CEventRecord() = default;
  // Frees the record's string: whatever the producer or the control object
  // left in m_String goes with the record, so a dropped record leaks nothing.
  ~CEventRecord() override {
    if (m_String != NULL) SysFreeString(m_String);
  }
  CEventRecord(const CEventRecord&) = delete;
  CEventRecord& operator=(const CEventRecord&) = delete;

  // Zero until the creator sets them, so that deleting a record whose
  // creator set only the fields of its type never frees a stray string.
  LONG m_Type = 0;
  LONG m_Number = 0;
  LONG m_Data = 0;
  BSTR m_String = NULL;
};
