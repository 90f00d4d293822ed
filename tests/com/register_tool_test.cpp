// keylock register / unregister run as a user runs them: a separate process
// that loads the module next to itself, with its exit status and what it
// left in the registry read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "com_client.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

using namespace comtest;

namespace {

const char kProgId[] = "ZOROPOS.RIZEZ232.SO";
const char kDeviceRoot[] = "SOFTWARE\\OLEforRetail\\ServiceOPOS\\Keylock";

std::string ToolPath() {
  char self[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(NULL, self, MAX_PATH);
  std::string folder(self, n);
  const size_t slash = folder.find_last_of("\\/");
  folder = slash == std::string::npos ? std::string(KEYLOCK_BIN_DIR) + "/" : folder.substr(0, slash + 1);
  return folder + KEYLOCK_TOOL_FILE;
}

// The tool's exit status, or -1 when it could not be run.
int RunTool(const std::string& arguments) {
  std::string command = "\"" + ToolPath() + "\" " + arguments;
#ifdef _WIN32
  // cmd.exe strips one pair of outer quotes from the whole line.
  command = "\"" + command + "\" >NUL 2>&1";
  return std::system(command.c_str());
#else
  command += " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

bool DeviceKeyExists(const std::string& device) {
  HKEY hKey = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kDeviceRoot) + "\\" + device).c_str(), 0, KEY_READ, &hKey) !=
      ERROR_SUCCESS)
    return false;
  RegCloseKey(hKey);
  return true;
}

bool ClassRegistered() {
  CLSID clsid;
  return SUCCEEDED(CLSIDFromProgID(Wide(kProgId).c_str(), &clsid)) && IsEqualCLSID(clsid, CLSID_Keylock);
}

class RegisterTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FileExists(ToolPath())) << ToolPath();
    m_WasRegistered = !ClassEntries().empty();
    if (m_WasRegistered) m_Module.Unregister();
    ASSERT_FALSE(ClassRegistered());
  }
  void TearDown() override {
    m_Module.Unregister();
    if (m_WasRegistered) m_Module.Register();
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(kDeviceRoot) + "\\ToolTestDevice").c_str());
  }
  ServerModule m_Module;
  bool m_WasRegistered = false;
};

TEST_F(RegisterTool, RegistersTheModuleAndTheDeviceAndTakesBothAway) {
  ASSERT_EQ(RunTool("register --device ToolTestDevice"), 0);
  EXPECT_TRUE(ClassRegistered());
  std::string text;
  DWORD type = 0;
  ASSERT_TRUE(ReadString(HKEY_LOCAL_MACHINE, std::string(kDeviceRoot) + "\\ToolTestDevice", NULL, &text, &type, NULL));
  EXPECT_EQ(text, kProgId);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

  ASSERT_EQ(RunTool("unregister --device ToolTestDevice"), 0);
  EXPECT_FALSE(DeviceKeyExists("ToolTestDevice"));
  EXPECT_FALSE(ClassRegistered());
  EXPECT_TRUE(ClassEntries().empty());
  // Nothing left to remove is no failure.
  EXPECT_EQ(RunTool("unregister --device ToolTestDevice"), 0);
}

TEST_F(RegisterTool, RefusesBadArgumentsWithoutRegisteringAnything) {
  struct Row {
    std::string arguments;
    int status;
  };
  const Row rows[] = {
      {"register --device \"\"", 2},
      {"register --device \"a\\\\b\"", 2},
      {"register --device " + std::string(256, 'n'), 2},
      {"register --device", 2},
      {"register --module", 2},
      {"register --device One --device Two", 2},
      {"register --colour blue", 2},
      {"register --module no-such-module-here.dll", 3},
      {"unregister --module no-such-module-here.dll", 3},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RunTool(row.arguments), row.status) << row.arguments.substr(0, 60);
    EXPECT_FALSE(ClassRegistered()) << row.arguments.substr(0, 60);
  }
  EXPECT_FALSE(DeviceKeyExists("One"));
  EXPECT_FALSE(DeviceKeyExists("a"));
}

}  // namespace
