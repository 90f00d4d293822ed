// What the product tests share about the service object itself: a service
// object released the way COM releases it, and a record that counts its own
// deletion.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>

#include "events/EventRecord.h"
#include "service/Keylock.h"

namespace keylock_test {

// A service object released as its last client would release it.
struct KeylockRelease {
  void operator()(CKeylock* keylock) const {
    if (keylock != nullptr) keylock->InternalRelease();
  }
};
using KeylockPtr = std::unique_ptr<CKeylock, KeylockRelease>;

// A record that counts its own deletion, to show that nothing leaks and
// nothing is deleted twice.
struct CountedRecord : public CEventRecord {
  explicit CountedRecord(std::atomic<int>& deleted, LONG type = STATUS_UPDATE_EVENT, LONG number = 0)
      : m_pDeleted(&deleted) {
    m_Type = type;
    m_Number = number;
  }
  ~CountedRecord() override { ++*m_pDeleted; }
  std::atomic<int>* m_pDeleted;
};

}  // namespace keylock_test
