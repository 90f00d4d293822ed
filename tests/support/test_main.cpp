// Shared main of the test programs. Natively each test process gets a
// registry file and a virtual keylock of its own (unless the caller chose
// them), so test cases running in parallel never share state; child
// processes that a test starts inherit them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>
#endif

int main(int argc, char** argv) {
#ifndef _WIN32
  std::filesystem::path dir;
  if (std::getenv("WINSTANDIN_REGISTRY") == nullptr || std::getenv("WINSTANDIN_KEYLOCK") == nullptr) {
    dir = std::filesystem::temp_directory_path() / ("keylock-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("WINSTANDIN_REGISTRY", (dir / "registry").c_str(), 0);
    setenv("WINSTANDIN_KEYLOCK", (dir / "keylock").c_str(), 0);
  }
#endif
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
#ifndef _WIN32
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
#endif
  return rc;
}
