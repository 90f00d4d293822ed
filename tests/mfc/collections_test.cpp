// CObList and CString.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mfc_test_util.h"

namespace {

// The lists hold bare pointers to these items and must not delete them, because the fixture's
// items are plain members. The number is what the tests read back to check order.
class CItem : public CObject {
 public:
  explicit CItem(int n) : m_n(n) {}
  int m_n;
};

// GetNext returns the element at pos and moves pos to the following node, so the loop needs no
// step of its own. An empty list starts at null and gives an empty vector.
std::vector<int> Walk(CObList& list) {
  std::vector<int> seen;
  for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) seen.push_back(static_cast<CItem*>(list.GetNext(pos))->m_n);
  return seen;
}

// GoogleTest builds a new fixture for each test, so the list starts empty. The items are declared
// before the list and therefore outlive it.
class ObListTest : public ::testing::Test {
 protected:
  CItem a{1}, b{2}, c{3}, d{4};
  CObList list;
};

TEST_F(ObListTest, KeepsInsertionOrderAtBothEnds) {
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(nullptr, list.GetHeadPosition());
  // Taking from an empty list must give null at both ends.
  EXPECT_EQ(nullptr, list.RemoveHead());
  EXPECT_EQ(nullptr, list.RemoveTail());
  list.AddTail(&b);
  list.AddTail(&c);
  list.AddHead(&a);
  list.AddTail(&d);
  EXPECT_EQ(4, list.GetCount());
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), Walk(list));
  EXPECT_EQ(&a, list.RemoveHead());
  EXPECT_EQ(&d, list.RemoveTail());
  EXPECT_EQ((std::vector<int>{2, 3}), Walk(list));
  EXPECT_EQ(&b, list.RemoveHead());
  EXPECT_EQ(&c, list.RemoveHead());
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(nullptr, list.GetHeadPosition());
  // Usable again after running empty.
  list.AddTail(&d);
  EXPECT_EQ((std::vector<int>{4}), Walk(list));
}

TEST_F(ObListTest, RemoveAtAnyPlaceKeepsOtherPositions) {
  // Remove the head, a middle node and the tail in turn; the saved positions
  // of the others stay valid.
  struct Case {
    // An index into items, while left holds item numbers: removing index 1 takes out item 2 and
    // leaves 1, 3, 4.
    int remove;
    std::vector<int> left;
  } cases[] = {{0, {2, 3, 4}}, {1, {1, 3, 4}}, {2, {1, 2, 4}}, {3, {1, 2, 3}}};
  for (const Case& k : cases) {
    CObList l;
    CItem* items[] = {&a, &b, &c, &d};
    POSITION pos[4];
    for (int i = 0; i < 4; ++i) pos[i] = l.AddTail(items[i]);
    l.RemoveAt(pos[k.remove]);
    EXPECT_EQ(3, l.GetCount());
    EXPECT_EQ(k.left, Walk(l));
    for (int i = 0; i < 4; ++i) {
      if (i != k.remove) {
        EXPECT_EQ(items[i], l.GetAt(pos[i]));
      }
    }
    // Adding after a removal at either end links correctly.
    l.AddTail(&a);
    l.AddHead(&d);
    // For index 0 the list holds 2, 3, 4; after the two additions it must read 4, 2, 3, 4, 1.
    std::vector<int> expect = k.left;
    expect.push_back(1);
    expect.insert(expect.begin(), 4);
    EXPECT_EQ(expect, Walk(l));
  }
}

TEST_F(ObListTest, WalkMayRemoveTheNodeItJustPassed) {
  list.AddTail(&a);
  list.AddTail(&b);
  list.AddTail(&c);
  list.AddTail(&d);
  // Take out the even items while walking, as a queue scan does.
  for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
    // Keeps the current node before GetNext moves pos on. When that node is removed, pos already
    // refers to the next one, or is null after the tail.
    POSITION here = pos;
    CItem* item = static_cast<CItem*>(list.GetNext(pos));
    if (item->m_n % 2 == 0) list.RemoveAt(here);
  }
  EXPECT_EQ((std::vector<int>{1, 3}), Walk(list));
  list.RemoveAll();
  EXPECT_EQ(0, list.GetCount());
  EXPECT_EQ(nullptr, list.GetHeadPosition());
}

TEST(CStringTest, ValueOperations) {
  CString empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_STREQ("", static_cast<LPCTSTR>(empty));
  // The cast selects the string constructor; null text must count as empty.
  CString fromNull(static_cast<LPCSTR>(nullptr));
  EXPECT_EQ(0, fromNull.GetLength());

  CString s("key");
  CString copy(s);
  s += "lock";
  EXPECT_EQ("keylock", s);
  EXPECT_EQ("key", copy);  // copies are independent
  EXPECT_TRUE(s != copy);
  EXPECT_TRUE("keylock" == s);
  CString joined = copy + "-" + s;
  EXPECT_EQ(11, joined.GetLength());
  EXPECT_STREQ("key-keylock", joined);
  s = s;  // self-assignment keeps the text
  EXPECT_EQ("keylock", s);
  // The source pointer lies inside the buffer being replaced, so the assignment must not lose that
  // text before it is copied.
  s = static_cast<LPCTSTR>(s) + 3;  // assignment from its own text
  EXPECT_EQ("lock", s);
  s.Empty();
  EXPECT_TRUE(s.IsEmpty());
}

TEST(CStringTest, FormatReplacesTheText) {
  CString s("old text that is longer");
  s.Format("%s: %d/%04X", "value", -7, 0xAB);
  EXPECT_STREQ("value: -7/00AB", s);
  std::string big(3000, 'x');
  // The result is longer than any text before it: 3000 characters plus two brackets make 3002.
  s.Format("[%s]", big.c_str());
  EXPECT_EQ(3002, s.GetLength());
  s.Format("%s", "");
  EXPECT_TRUE(s.IsEmpty());
}

TEST(CStringTest, GetBufferAndReleaseBuffer) {
  CString s("ab");
  char* p = s.GetBuffer(10);
  EXPECT_STREQ("ab", p);  // the current text is in the buffer
  std::strcpy(p, "written");
  s.ReleaseBuffer();
  EXPECT_EQ(7, s.GetLength());
  EXPECT_EQ("written", s);
  // Asking for 0 characters must still leave the seven present; the terminator written at index 3
  // then cuts the text to "wri".
  p = s.GetBuffer(0);
  p[3] = '\0';
  s.ReleaseBuffer();
  EXPECT_EQ("wri", s);
  p = s.GetBuffer(5);
  std::memcpy(p, "xyzzy", 5);
  // The five copied bytes carry no terminator, so the length is passed explicitly and only the
  // first two are kept.
  s.ReleaseBuffer(2);
  EXPECT_EQ("xy", s);
}

TEST(CStringTest, AllocSysStringGivesNewWideCopy) {
  const char* texts[] = {"", "Lock", "Supervisor key 3"};
  for (const char* t : texts) {
    CString s(t);
    BSTR b = s.AllocSysString();
    ASSERT_NE(nullptr, b) << t;
    EXPECT_EQ(std::strlen(t), SysStringLen(b)) << t;
    EXPECT_EQ(mfctest::Wide(t), mfctest::WString(b, SysStringLen(b))) << t;
    EXPECT_EQ(0, b[SysStringLen(b)]) << t;  // terminated
    // A second call must allocate again, so both strings are freed separately.
    BSTR b2 = s.AllocSysString();
    EXPECT_NE(b, b2);
    SysFreeString(b);
    SysFreeString(b2);
  }
}

}  // namespace
