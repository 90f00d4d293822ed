// Registry functions as registration and the service object use them, with
// Windows' size rules, case rules and deletion rules. Win32 names only: the
// same cases run natively against the stand-in and under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "kernel_test_support.h"

namespace {

// Each test works in a key of its own under HKEY_CURRENT_USER and removes it.
class Registry : public ::testing::Test {
 protected:
  // Each key name joins the suite, the test and the process id, as in
  // Software\ZorKeylockTests\Registry.DeleteValue.1234, so two runs at the same time do not share
  // a key. The ASSERT in here keeps the test body from running when the key cannot be made.
  void SetUp() override {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::string("Software\\ZorKeylockTests\\") + t->test_suite_name() + "." + t->name() + "." +
            std::to_string(GetCurrentProcessId());
    // gtest puts '/' into the names of parameterized suites and tests. A backslash is the
    // registry's separator, so a cleaned name stays one level deep, which the depth count in the
    // chain test relies on.
    for (char& c : path_)
      if (c == '/') c = '_';
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key_, &disp),
              ERROR_SUCCESS);
    // A key left by an earlier run with the same process id would report REG_OPENED_EXISTING_KEY.
    // The enumeration test needs a key that starts empty.
    EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  }

  // The handle is closed before the key is deleted by path. The result of the delete is ignored
  // because a test may already have removed its own key, as ViewFlagsOpenASharedKeyAlike does.
  // After a failed create key_ is still null and the close is skipped.
  void TearDown() override {
    if (key_ != nullptr) RegCloseKey(key_);
    RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
  }

  // Takes a path relative to key_ and counts every failure to open as absence, whatever the error
  // code. Tests that care about the code call RegOpenKeyExA themselves.
  bool Exists(const std::string& sub) {
    HKEY k = nullptr;
    LSTATUS rc = RegOpenKeyExA(key_, sub.c_str(), 0, KEY_READ, &k);
    if (rc == ERROR_SUCCESS) RegCloseKey(k);
    return rc == ERROR_SUCCESS;
  }

  // Kept beside the handle so that a test can open a second, independent handle to the same key,
  // and so that TearDown can delete the key from its root.
  std::string path_;
  HKEY key_ = nullptr;
};

// One value to write and the exact bytes expected back. The string's length is the value's size,
// so data may contain NULs, and a string type must count its terminator itself.
struct Typed {
  const char* name;
  DWORD type;
  std::string data;
};

TEST_F(Registry, ValuesOfEachTypeReadBackByteForByte) {
  // The explicit lengths keep embedded NULs and count terminators: "Both" is 4 characters plus
  // NUL, so 5, and %SystemRoot%\x is 14 plus NUL, so 15. The DWORD bytes 2A 00 00 80 are
  // little-endian for 0x8000002A, which has the top bit set. REG_EXPAND_SZ must come back with its
  // percent signs, unexpanded. The empty name addresses the key's default value.
  const Typed cases[] = {
      {"ThreadingModel", REG_SZ, std::string("Both", 5)},
      {"Count", REG_DWORD, std::string("\x2A\x00\x00\x80", 4)},
      // Bytes that a text file must escape: NUL, line breaks, quotes, the
      // escape character itself, high bytes.
      {"Blob", REG_BINARY, std::string("\x00\n\r\"%\\ \xFF\x7F", 9)},
      {"Empty", REG_BINARY, std::string()},
      {"With space and % in name", REG_EXPAND_SZ, std::string("%SystemRoot%\\x", 15)},
      {"", REG_SZ, std::string("default", 8)},
  };
  for (const Typed& c : cases)
    ASSERT_EQ(RegSetValueExA(key_, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                             static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS)
        << c.name;
  // Read through a fresh handle, so nothing comes from the writing handle.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  for (const Typed& c : cases) {
    BYTE buf[64];
    // The filler and the impossible type 0xFFFF expose a query that reports success without
    // writing its outputs.
    std::memset(buf, 0xCC, sizeof buf);
    DWORD type = 0xFFFF, cb = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, buf, &cb), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    // Must be an ASSERT placed before the comparison: the next line builds a string of cb bytes
    // from buf, so cb has to be known to match first.
    ASSERT_EQ(cb, c.data.size()) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), cb), c.data) << c.name;
  }
  RegCloseKey(k);
}

TEST_F(Registry, SettingAValueAgainReplacesItsTypeAndData) {
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExA(key_, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
  // "V" must reach the value that was written as "v". Old and new data are both 4 bytes long
  // ("abc" plus NUL), so the size cannot show the replacement; the type and the text have to.
  ASSERT_EQ(RegSetValueExA(key_, "V", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4), ERROR_SUCCESS);
  char buf[8] = {};
  DWORD type = 0, cb = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(key_, "v", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(cb, 4u);
  EXPECT_STREQ(buf, "abc");
}

TEST_F(Registry, QuerySizeRules) {
  // Ten digits plus the terminator make 11 bytes, the size that every check below is measured
  // against.
  const std::string data("0123456789", 11);
  ASSERT_EQ(RegSetValueExA(key_, "s", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()), 11), ERROR_SUCCESS);

  DWORD type = 0, cb = 0;
  EXPECT_EQ(RegQueryValueExA(key_, "s", nullptr, &type, nullptr, &cb), ERROR_SUCCESS) << "NULL data asks the size";
  EXPECT_EQ(cb, 11u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  // One byte too few, the nearest failing case. The count is in and out: it goes in as the
  // capacity 10 and comes back as the 11 needed, so it is set again before each call that passes a
  // buffer.
  BYTE small[10];
  cb = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key_, "s", nullptr, nullptr, small, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 11u) << "the size needed comes back";

  BYTE exact[11];
  cb = sizeof exact;
  EXPECT_EQ(RegQueryValueExA(key_, "s", nullptr, nullptr, exact, &cb), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(exact), 11), data);

  type = 0;
  // With neither a buffer nor a count there is nowhere to report a size, and the call still
  // succeeds and gives the type.
  EXPECT_EQ(RegQueryValueExA(key_, "s", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS) << "type only";
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  cb = sizeof exact;
  EXPECT_EQ(RegQueryValueExA(key_, "missing", nullptr, nullptr, exact, &cb), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, DeleteValue) {
  const DWORD v = 7;
  ASSERT_EQ(RegSetValueExA(key_, "gone", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key_, "kept", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
  // Deletes by another spelling of the name. The query and the second delete then both have to
  // report that the value is missing.
  EXPECT_EQ(RegDeleteValueA(key_, "GONE"), ERROR_SUCCESS);
  DWORD cb = 4, out = 0;
  EXPECT_EQ(RegQueryValueExA(key_, "gone", nullptr, nullptr, reinterpret_cast<BYTE*>(&out), &cb), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueA(key_, "gone"), ERROR_FILE_NOT_FOUND);
  // Set again because the failed query above was given the same count and may have changed it.
  cb = 4;
  EXPECT_EQ(RegQueryValueExA(key_, "kept", nullptr, nullptr, reinterpret_cast<BYTE*>(&out), &cb), ERROR_SUCCESS);
  EXPECT_EQ(out, 7u);
}

TEST_F(Registry, NamesIgnoreCaseButKeepTheirSpelling) {
  HKEY k = nullptr;
  DWORD disp = 0;
  // One call makes both levels. The spelling used here, at first creation, is the one the
  // enumerations below expect back.
  ASSERT_EQ(RegCreateKeyExA(key_, "Alpha\\Beta", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(RegSetValueExA(k, "MixedName", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_SUCCESS);
  RegCloseKey(k);

  // The other spelling must open the existing key, neither making a second one nor renaming the
  // first; the final enumeration still expects "Alpha".
  ASSERT_EQ(RegCreateKeyExA(key_, "ALPHA\\beta", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp), ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(k);

  ASSERT_EQ(RegOpenKeyExA(key_, "alpha\\BETA", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExA(k, "MIXEDNAME", nullptr, nullptr, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 2u);
  char name[32];
  // The count goes in as the capacity including the terminator and comes back as the length
  // without it: 32 in, 9 out for "MixedName". It therefore has to be set again before the key
  // enumeration, which returns 5 for "Alpha".
  DWORD cch = sizeof name;
  ASSERT_EQ(RegEnumValueA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "MixedName");
  RegCloseKey(k);

  cch = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(key_, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Alpha");
  EXPECT_EQ(cch, 5u);
}

TEST_F(Registry, OpenMissingKeyIsNotFound) {
  HKEY k = reinterpret_cast<HKEY>(0x1);
  EXPECT_EQ(RegOpenKeyExA(key_, "NoSuchKey", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  // Asking for write access as well must not turn the answer into a refusal: a missing key is
  // still reported as not found.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{00000000-0000-0000-0000-00000000ABCD}\\InprocServer32", 0,
                          KEY_READ | KEY_WRITE, &k),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, DeleteKeyRefusesAKeyWithSubkeys) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(key_, "Parent\\Child", &k), ERROR_SUCCESS);
  RegCloseKey(k);
  // Deletion has to go from the leaf upwards. While Child exists Parent is refused, and the Exists
  // check after it shows that the refused call removed nothing.
  EXPECT_EQ(RegDeleteKeyA(key_, "Parent"), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Exists("Parent\\Child"));
  EXPECT_EQ(RegDeleteKeyA(key_, "Parent\\Child"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists("Parent\\Child"));
  EXPECT_EQ(RegDeleteKeyA(key_, "Parent"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists("Parent"));
  EXPECT_EQ(RegDeleteKeyA(key_, "Parent"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, DeleteTreeRemovesEverythingBelow) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(key_, "Tree\\A\\B", &k), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyA(key_, "Tree\\C", &k), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyA(key_, "Sibling", &k), ERROR_SUCCESS);
  RegCloseKey(k);
  // The named key goes along with its contents, so a second call finds nothing to delete. Sibling
  // shows that the deletion stays inside the named tree.
  EXPECT_EQ(RegDeleteTreeA(key_, "Tree"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists("Tree"));
  EXPECT_TRUE(Exists("Sibling"));
  EXPECT_EQ(RegDeleteTreeA(key_, "Tree"), ERROR_FILE_NOT_FOUND);
}

// Windows nests keys at most 512 levels below a root. Both targets make a
// chain that deep one level per call, open its deepest key by a relative
// path and remove it whole. (Beyond 512 they part: Windows and the stand-in
// refuse a deeper key with ERROR_INVALID_PARAMETER, Wine makes it; the
// stand-in's refusal is pinned in tests/standin.) Wine's ANSI functions take
// at most 260 characters of subkey name, so no path here is longer.
TEST_F(Registry, ChainOfKeysAsDeepAsWindowsAllowsIsMadeOpenedAndRemoved) {
  const int below = 3;  // path_ is Software\ZorKeylockTests\<case>
  // Two backslashes separate three levels, so path_ is 3 deep. If the fixture's path gains or
  // loses a level this stops the test, since the loop below would otherwise miscount the depth.
  ASSERT_EQ(std::count(path_.begin(), path_.end(), '\\') + 1, below);
  std::vector<HKEY> chain{key_};
  // Runs from depth 4 to 512 and so adds 509 keys. With key_ in front the chain holds 510 handles,
  // and chain[i] is the key at depth 3 + i.
  for (int depth = below + 1; depth <= 512; ++depth) {
    HKEY next = nullptr;
    const LSTATUS rc = RegCreateKeyExA(chain.back(), "d", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                       nullptr, &next, nullptr);
    ASSERT_EQ(rc, ERROR_SUCCESS) << "depth " << depth;
    chain.push_back(next);
  }
  // Marks the last key, so that the open by relative path can prove it arrived there and not at
  // another of the identically named keys.
  const DWORD v = 512;
  ASSERT_EQ(RegSetValueExA(chain.back(), "depth", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            ERROR_SUCCESS);
  // The deepest key again, 100 levels down from a key on the way.
  std::string rel = "d";
  // Gives 100 names joined by 99 backslashes, 199 characters, which stays below the 260 limit
  // named above.
  for (int i = 1; i < 100; ++i) rel += "\\d";
  HKEY deepest = nullptr;
  // With 510 handles this is chain[409], at depth 412; the 100 names of rel lead from there to
  // depth 512.
  ASSERT_EQ(RegOpenKeyExA(chain[chain.size() - 101], rel.c_str(), 0, KEY_READ, &deepest), ERROR_SUCCESS);
  DWORD got = 0, cb = 4;
  EXPECT_EQ(RegQueryValueExA(deepest, "depth", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &cb), ERROR_SUCCESS);
  EXPECT_EQ(got, 512u);
  RegCloseKey(deepest);
  // Starts at 1 because chain[0] is key_, which the delete below still needs and TearDown closes.
  for (size_t i = 1; i < chain.size(); ++i) RegCloseKey(chain[i]);
  EXPECT_EQ(RegDeleteTreeA(key_, "d"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists("d"));
}

// A key name (one component of a path) has at most 255 characters: Windows
// and the stand-in refuse a longer one with ERROR_INVALID_PARAMETER, to be
// made or opened, last in the path or not, and make nothing. Wine 8 takes
// one of 256 as well (a known gap of Wine; its columns differ in that row
// only) and refuses 257, in both widths.
TEST_F(Registry, KeyNamesHaveAtMost255Characters) {
  struct Row {
    size_t length;
    LSTATUS made, missing;                // Windows and the stand-in
    LSTATUS madeUnderWine, missingUnderWine;
  };
  const Row rows[] = {
      {255, ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, ERROR_FILE_NOT_FOUND},
      {256, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_SUCCESS, ERROR_FILE_NOT_FOUND},
      {257, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
  };
  const bool wine = conformance::UnderWine();
  for (const Row& row : rows) {
    SCOPED_TRACE("a name of " + std::to_string(row.length) + " characters");
    const std::string name(row.length, 'k');
    const std::string below = name + "\\q";
    const LSTATUS made = wine ? row.madeUnderWine : row.made;
    const LSTATUS missing = wine ? row.missingUnderWine : row.missing;
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(key_, name.c_str(), 0, KEY_READ, &k), missing) << "opened before it is made";
    // Made with a key below it first, so the long name is not the last one.
    ASSERT_EQ(RegCreateKeyExA(key_, below.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &k, nullptr),
              made);
    if (made == ERROR_SUCCESS) RegCloseKey(k);
    DWORD disp = 0;
    ASSERT_EQ(RegCreateKeyExA(key_, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k,
                              &disp),
              made);
    char listed[300];
    DWORD cch = sizeof listed;
    if (made != ERROR_SUCCESS) {
      EXPECT_EQ(RegOpenKeyExA(key_, below.c_str(), 0, KEY_READ, &k), made);
      EXPECT_EQ(RegEnumKeyExA(key_, 0, listed, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS)
          << "a refused name leaves nothing behind";
      continue;
    }
    RegCloseKey(k);
    EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    for (const std::string& path : {name, below}) {
      ASSERT_EQ(RegOpenKeyExA(key_, path.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS) << path.size();
      RegCloseKey(k);
    }
    ASSERT_EQ(RegEnumKeyExA(key_, 0, listed, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::string(listed, cch), name);
    EXPECT_EQ(RegDeleteTreeA(key_, name.c_str()), ERROR_SUCCESS);
  }
}

// Several threads making the same new key at once: exactly one of them is
// told it made it (REG_CREATED_NEW_KEY), every other that it opened it. A
// writer's claim on a shared key rests on this.
struct CreateRace {
  HKEY parent;
  HANDLE start;
  LONG made;  // REG_CREATED_NEW_KEY answers
  LONG failed;
};
DWORD WINAPI CreateRacer(LPVOID arg) {
  CreateRace& race = *static_cast<CreateRace*>(arg);
  WaitForSingleObject(race.start, INFINITE);
  HKEY k = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExA(race.parent, "Claim", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disposition) != ERROR_SUCCESS) {
    InterlockedIncrement(&race.failed);
    return 0;
  }
  if (disposition == REG_CREATED_NEW_KEY) InterlockedIncrement(&race.made);
  RegCloseKey(k);
  return 0;
}

TEST_F(Registry, OneOfManyThreadsMakingTheSameKeyIsToldItMadeIt) {
  constexpr int kThreads = 8, kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    CreateRace race{key_, CreateEventA(nullptr, TRUE, FALSE, nullptr), 0, 0};
    ASSERT_NE(race.start, nullptr);
    HANDLE threads[kThreads];
    for (HANDLE& t : threads) {
      t = CreateThread(nullptr, 0, CreateRacer, &race, 0, nullptr);
      ASSERT_NE(t, nullptr);
    }
    SetEvent(race.start);
    ASSERT_EQ(WaitForMultipleObjects(kThreads, threads, TRUE, 30000), WAIT_OBJECT_0);
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(race.start);
    EXPECT_EQ(race.failed, 0) << "round " << round;
    EXPECT_EQ(race.made, 1) << "round " << round;
    ASSERT_EQ(RegDeleteKeyA(key_, "Claim"), ERROR_SUCCESS);
  }
}

TEST_F(Registry, EnumerationOfKeysAndValues) {
  // Created out of order, so the expected A, b, c cannot simply be the order of creation.
  for (const char* n : {"b", "A", "c"}) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyA(key_, n, &k), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  std::vector<std::string> keys;
  char name[16];
  for (DWORD i = 0;; ++i) {
    DWORD cch = sizeof name;
    LSTATUS rc = RegEnumKeyExA(key_, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    // Ends the loop if the enumeration never reports ERROR_NO_MORE_ITEMS.
    ASSERT_LT(i, 10u);
    keys.push_back(name);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "b", "c"}));
  DWORD tiny = 1;  // room for the terminator only
  EXPECT_EQ(RegEnumKeyExA(key_, 0, name, &tiny, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  const DWORD v = 5;
  for (const char* n : {"x", "yy"})
    ASSERT_EQ(RegSetValueExA(key_, n, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
  // A set, unlike the vector used for keys: the test expects a sorted order from keys but makes no
  // demand on the order of values.
  std::set<std::string> values;
  for (DWORD i = 0;; ++i) {
    DWORD cch = sizeof name, type = 0, data = 0, cb = sizeof data;
    LSTATUS rc = RegEnumValueA(key_, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(&data), &cb);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    ASSERT_LT(i, 10u);
    EXPECT_EQ(cch, std::strlen(name));
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(data, 5u);
    values.insert(name);
  }
  EXPECT_EQ(values, (std::set<std::string>{"x", "yy"}));
  // Two bytes cannot hold a DWORD. As with a query by name, the count comes back as the 4 bytes
  // needed.
  BYTE small[2];
  DWORD cch = sizeof name, cb = sizeof small;
  EXPECT_EQ(RegEnumValueA(key_, 0, name, &cch, nullptr, nullptr, small, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 4u);
}

TEST_F(Registry, DefaultValueThroughTheShortForms) {
  // Creates Sub and sets its default value in one call. The length passed is 0, yet 5 bytes come
  // back below: the size is taken from the string and its terminator.
  ASSERT_EQ(RegSetValueA(key_, "Sub", REG_SZ, "text", 0), ERROR_SUCCESS);
  char buf[16] = {};
  LONG cb = sizeof buf;
  ASSERT_EQ(RegQueryValueA(key_, "Sub", buf, &cb), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "text");
  EXPECT_EQ(cb, 5);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(key_, "Sub", 0, KEY_READ, &k), ERROR_SUCCESS);
  // A second counter is needed because the short form takes a LONG and the Ex form a DWORD. The
  // null name in the next call addresses the default value, which must be the one the short form
  // wrote.
  DWORD type = 0, cbx = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cbx), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(buf, "text");
  RegCloseKey(k);
  // The short form accepts REG_SZ and no other type.
  EXPECT_EQ(RegSetValueA(key_, "Sub", REG_DWORD, "text", 0), ERROR_INVALID_PARAMETER);
  cb = sizeof buf;
  EXPECT_EQ(RegQueryValueA(key_, "NoSuchSub", buf, &cb), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ReadOnlyHandleCannotWrite) {
  HKEY k = nullptr;
  // The key itself is writable through key_, so the refusal below comes from the access this
  // handle was opened with. The query through key_ then confirms that nothing was stored.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2), ERROR_ACCESS_DENIED);
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExA(key_, "v", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(Registry, ClassesRootKeysAsRegistrationWritesThem) {
  // Create, open with KEY_READ | KEY_WRITE, set "ThreadingModel", remove.
  const std::string clsid = "CLSID\\{0A1B2C3D-0000-4000-8000-" + std::to_string(100000000000ULL + GetCurrentProcessId()) +
                            "}";
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, (clsid + "\\InprocServer32").c_str(), &k), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, (clsid + "\\InprocServer32").c_str(), 0, KEY_READ | KEY_WRITE, &k),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(k, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>("Both"), 5), ERROR_SUCCESS);
  RegCloseKey(k);
  char buf[8] = {};
  DWORD cb = sizeof buf, type = 0;
  // The lower-case spelling must find the key that was created as InprocServer32.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, (clsid + "\\inprocserver32").c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(k, "ThreadingModel", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(cb, 5u);
  EXPECT_STREQ(buf, "Both");
  RegCloseKey(k);
  // This key lies outside the fixture's path, so TearDown does not reach it. Deleting at the class
  // id takes InprocServer32 along.
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, clsid.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, clsid.c_str(), 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

// The registry views of 64-bit Windows, as unregistration and the keylock
// tool use them: KEY_WOW64_64KEY and KEY_WOW64_32KEY name a view, and keys
// that both views share open alike with either flag (or none).
TEST_F(Registry, ViewFlagsOpenASharedKeyAlike) {
  ASSERT_EQ(RegSetValueExA(key_, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2), ERROR_SUCCESS);
  for (const REGSAM view : {REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ | view, &k), ERROR_SUCCESS) << view;
    char buf[4] = {};
    DWORD cb = sizeof buf;
    EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS) << view;
    EXPECT_STREQ(buf, "1") << view;
    RegCloseKey(k);
    DWORD disp = 0;
    // Creating a key that exists just opens it, so KEY_READ is enough here, and the disposition
    // shows that the view flag did not lead to a separate key.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | view,
                              nullptr, &k, &disp),
              ERROR_SUCCESS)
        << view;
    EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY)) << view;
    RegCloseKey(k);
  }
  // Gone from one view is gone from both.
  ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str()), ERROR_SUCCESS);
  // key_ is still open although its key is gone. TearDown closes it, and its own delete then finds
  // nothing, which it ignores.
  for (const REGSAM view : {REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ | view, &k), ERROR_FILE_NOT_FOUND) << view;
  }
}

// Where both widths have a view (64-bit Windows, where HKLM\SOFTWARE holds
// WOW6432Node), class ids and HKLM\SOFTWARE have one per width: two modules
// of one class are registered side by side, and each width has OPOS device
// entries of its own. (The ProgID keys that both views share are left out:
// Wine 8 does not find them through the other view's flag.)
TEST(RegistryViews, ClassIdsAndSoftwareHaveAViewPerWidth) {
  HKEY k = nullptr;
  // The node is looked up through the 64-bit view, so that a 32-bit and a 64-bit build of this
  // test reach the same answer about the machine.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node", 0, KEY_READ | KEY_WOW64_64KEY, &k) != ERROR_SUCCESS)
    GTEST_SKIP() << "one registry view for both widths here: 32-bit Windows, or the stand-in (a known gap: it has "
                    "one view and ignores KEY_WOW64_32KEY / KEY_WOW64_64KEY)";
  RegCloseKey(k);
  // The pointer size tells the width of the running process: 8 bytes means that the 64-bit view is
  // its own and the 32-bit view the other.
  const REGSAM own = sizeof(void*) == 8 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
  const REGSAM other = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
  // The offset keeps the number at 12 digits for every DWORD process id: 1234 gives 100000001234.
  // That fills the last group of a class id, and decimal digits are valid hex digits.
  const std::string tag = std::to_string(100000000000ULL + GetCurrentProcessId());
  const struct {
    HKEY root;
    std::string path;
  } rows[] = {
      {HKEY_CLASSES_ROOT, "CLSID\\{0A1B2C3D-0000-4000-8001-" + tag + "}"},
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\ZorKeylockTests.Views." + tag},
  };
  for (const auto& row : rows) {
    // No view flag is given, so the key lands in the process's own view. It must then open with
    // that view's flag and be missing under the other.
    ASSERT_EQ(RegCreateKeyExA(row.root, (row.path + "\\Sub").c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS)
        << row.path;
    RegCloseKey(k);
    EXPECT_EQ(RegOpenKeyExA(row.root, (row.path + "\\Sub").c_str(), 0, KEY_READ | own, &k), ERROR_SUCCESS)
        << row.path;
    RegCloseKey(k);
    // The result is kept so that a handle can be closed if the key opens against expectation. The
    // checks from here on do not abort, so the deletion below still runs.
    const LSTATUS seen = RegOpenKeyExA(row.root, (row.path + "\\Sub").c_str(), 0, KEY_READ | other, &k);
    if (seen == ERROR_SUCCESS) RegCloseKey(k);
    EXPECT_EQ(seen, ERROR_FILE_NOT_FOUND) << row.path;
    EXPECT_EQ(RegDeleteTreeA(row.root, row.path.c_str()), ERROR_SUCCESS) << row.path;
  }
}

TEST(RegistryHandles, ClosedHandleIsRefused) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\ZorKeylockTests", &k), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  DWORD cb = 0;
  // Nothing may open a key between the close and this query: Windows can give a freed handle value
  // out again, and k would then name a live key.
  EXPECT_EQ(RegQueryValueExA(k, "x", nullptr, nullptr, nullptr, &cb), ERROR_INVALID_HANDLE);
}

// The hive list names the file behind HKLM\SOFTWARE as a string that ends in
// its NUL, read like any other value; a value it does not hold is missing.
// Wine has the key but names no file in it: there the case says so and
// stops.
TEST(RegistryHiveList, NamesTheFileBehindSoftware) {
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\hivelist", 0, KEY_QUERY_VALUE, &k),
            ERROR_SUCCESS);
  DWORD type = REG_NONE, cb = 0;
  const LSTATUS query = RegQueryValueExA(k, "\\REGISTRY\\MACHINE\\SOFTWARE", nullptr, &type, nullptr, &cb);
  if (conformance::UnderWine() && query == ERROR_FILE_NOT_FOUND) {
    RegCloseKey(k);
    GTEST_SKIP() << "known gap of Wine 8: it names no file for HKLM\\SOFTWARE";
  }
  ASSERT_EQ(query, ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  ASSERT_GT(cb, 1u);
  std::string file(cb, 'x');
  ASSERT_EQ(RegQueryValueExA(k, "\\REGISTRY\\MACHINE\\SOFTWARE", nullptr, &type, reinterpret_cast<BYTE*>(&file[0]),
                             &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(file.back(), '\0');
  EXPECT_EQ(file.find('\0'), file.size() - 1) << "one string";
  EXPECT_EQ(RegQueryValueExA(k, "NoSuchHive", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

// ---- Across processes -----------------------------------------------------
// The parent writes a token, runs this program again for the child case
// below, and reads the child's answer: each side sees what the other wrote.

constexpr const char* kExchangeKey = "Software\\ZorKeylockTests\\Exchange";

// Reports failure as a marker string instead of an assertion, because gtest's ASSERT macros need a
// function that returns void. No marker starts with "token-" or equals an expected reply, so the
// callers' comparisons fail and show the cause.
std::string ReadString(const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kExchangeKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[64] = {};
  // One byte is held back from the zeroed buffer, so the text is terminated even if the stored
  // data has no NUL.
  DWORD cb = sizeof buf - 1;
  LSTATUS rc = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::string(buf) : "<no value>";
}

// Returns void so that ASSERT can be used. A failed ASSERT leaves this function only and the
// caller goes on, so a missing write also shows up in the later comparison. The stored size counts
// the terminator.
void WriteString(const char* name, const std::string& s) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, kExchangeKey, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                           static_cast<DWORD>(s.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// Run only as the child of the case below.
TEST(RegistryAcrossProcessesChild, AnswersTheParent) {
  const std::string token = ReadString("Request");
  ASSERT_EQ(token.compare(0, 6, "token-"), 0) << token;
  WriteString("Reply", token + "-seen");
}

TEST(RegistryAcrossProcesses, ValueWrittenByOneProcessIsReadByTheNext) {
  char self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  const std::string token = "token-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
  WriteString("Request", token);
  WriteString("Reply", "none");
  // The child inherits this process's registry (natively: the same
  // WINSTANDIN_REGISTRY file; under Wine: the same prefix).
  childprocess::Request child;
  child.program = self;
  child.arguments = "--keylock-child --gtest_filter=RegistryAcrossProcessesChild.AnswersTheParent";
  child.timeoutMs = 60000;
  const childprocess::Result run = childprocess::RunProgram(child);
  ASSERT_EQ(run.status, 0) << run.failure;
  EXPECT_EQ(ReadString("Reply"), token + "-seen");
  RegDeleteTreeA(HKEY_CURRENT_USER, kExchangeKey);
}

}  // namespace
