// Shared main of the test programs. Natively every test process gets drive
// folders of its own, and a registry file and a virtual keylock of its own
// whatever the environment says, so test cases running in parallel never
// share a key switch or a registry, and a user's own files
// (WINSTANDIN_REGISTRY, WINSTANDIN_KEYLOCK exported for the keylock command)
// are never touched. A child process that a test starts (the same program,
// or another) keeps the registry and keylock its parent test gave it:
// KEYLOCK_TEST_DEVICES_DIR names the folder that the parent's test main made,
// and a test main that finds it set takes the two variables as they are.
//
// Child steps: a suite whose name ends in "Child" holds steps that a case
// runs in a process of its own (this program again, with --keylock-child
// and a filter that names the step). They run only then: a plain run, and
// the listing the cases are discovered from, leave them out, so they never
// show up as cases of their own.
//
// KEYLOCK_TEST_SHARED_DEVICES=1 keeps the registry and keylock the
// environment names (for a run against the real keylock, say, with
// WINSTANDIN_PORTS=/dev/port): the cases then share them and must run one
// process at a time (ctest -j1).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>

namespace {
// This process was started by a test whose own test main chose the files.
bool InheritedFromATestMain() {
  const char* dir = std::getenv("KEYLOCK_TEST_DEVICES_DIR");
  return dir != nullptr && dir[0] != '\0';
}

const char* Shown(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "(default)";
}
}  // namespace
#endif

int main(int argc, char** argv) {
  bool child = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keylock-child") != 0) continue;
    child = true;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
#ifndef _WIN32
  // The drive folders (C: and the others) are always the process's own, so a
  // test that writes to c:\ never touches the user's.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("keylock-test-" + std::to_string(getpid()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // left by an earlier process with this id
  std::filesystem::create_directories(dir);
  setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  const char* shared = std::getenv("KEYLOCK_TEST_SHARED_DEVICES");
  if (shared != nullptr && std::strcmp(shared, "1") == 0) {
    std::fprintf(stderr, "test main: KEYLOCK_TEST_SHARED_DEVICES=1: registry %s, keylock %s (shared)\n",
                 Shown("WINSTANDIN_REGISTRY"), Shown("WINSTANDIN_KEYLOCK"));
  } else if (!InheritedFromATestMain()) {
    setenv("WINSTANDIN_REGISTRY", (dir / "registry").c_str(), 1);
    setenv("WINSTANDIN_KEYLOCK", (dir / "keylock").c_str(), 1);
    setenv("KEYLOCK_TEST_DEVICES_DIR", dir.c_str(), 1);
  }
#endif
  ::testing::InitGoogleTest(&argc, argv);
  if (!child) {
    std::string filter = GTEST_FLAG_GET(filter);
    filter += filter.find('-') == std::string::npos ? "-*Child.*" : ":*Child.*";
    GTEST_FLAG_SET(filter, filter);
  }
  int rc = RUN_ALL_TESTS();
#ifndef _WIN32
  std::filesystem::remove_all(dir, ec);
#endif
  return rc;
}
