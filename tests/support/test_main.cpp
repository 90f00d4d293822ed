// Shared main of the test programs. Natively each test process gets drive
// folders of its own, and a registry file and a virtual keylock of its own
// (unless the caller chose them), so test cases running in parallel never
// share state; child processes that a test starts inherit them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>
#endif

int main(int argc, char** argv) {
#ifndef _WIN32
  // The drive folders (C: and the others) are always the process's own, so a
  // test that writes to c:\ never touches the user's.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("keylock-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  setenv("WINSTANDIN_REGISTRY", (dir / "registry").c_str(), 0);
  setenv("WINSTANDIN_KEYLOCK", (dir / "keylock").c_str(), 0);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
#ifndef _WIN32
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
#endif
  return rc;
}
