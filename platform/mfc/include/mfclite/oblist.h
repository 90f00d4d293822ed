// CObList: a doubly linked list of CObject pointers. The list owns its nodes,
// not the objects. A POSITION stays valid until its own node is removed, so a
// walk may remove the node it just passed. Not thread-safe: its owner guards it.
#pragma once

#include <windows.h>

#include "mfclite/object.h"

struct __POSITION {};
typedef __POSITION* POSITION;

class CObList : public CObject {
  DECLARE_DYNAMIC(CObList)

 public:
  explicit CObList(INT_PTR nBlockSize = 10);
  virtual ~CObList();

  INT_PTR GetCount() const { return m_nCount; }
  INT_PTR GetSize() const { return m_nCount; }
  BOOL IsEmpty() const { return m_nCount == 0 ? TRUE : FALSE; }

  // Head and tail of a list that is not empty.
  CObject*& GetHead();
  CObject*& GetTail();

  // NULL when the list is empty (the class library leaves that undefined).
  CObject* RemoveHead();
  CObject* RemoveTail();

  // NULL, and the list unchanged, when memory runs out (the class library
  // throws instead).
  POSITION AddHead(CObject* newElement);
  POSITION AddTail(CObject* newElement);
  void RemoveAll();

  POSITION GetHeadPosition() const;
  POSITION GetTailPosition() const;
  // The element at rPosition; rPosition moves to the next (previous)
  // element, NULL after the last (first).
  CObject*& GetNext(POSITION& rPosition);
  CObject*& GetPrev(POSITION& rPosition);
  CObject*& GetAt(POSITION position);
  void SetAt(POSITION pos, CObject* newElement);
  void RemoveAt(POSITION position);
  POSITION InsertBefore(POSITION position, CObject* newElement);
  POSITION InsertAfter(POSITION position, CObject* newElement);
  // First position at or after startAfter's successor holding searchValue.
  POSITION Find(CObject* searchValue, POSITION startAfter = NULL) const;

 private:
  struct CNode {
    CNode* pNext;
    CNode* pPrev;
    CObject* data;
  };
  CNode* NewNode(CNode* pPrev, CNode* pNext, CObject* data);

  CNode* m_pNodeHead = nullptr;
  CNode* m_pNodeTail = nullptr;
  INT_PTR m_nCount = 0;
};
