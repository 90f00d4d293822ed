// The keylock tool run as a user runs it, against stand-in files it cannot
// use: it fails, and its message names what is wrong.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "keylock_test.h"

namespace {

struct ToolRun {
  int status = -1;
  std::string errors;  // what it wrote to stderr
};

// Runs the tool with `env` in front; stdout is dropped.
ToolRun RunTool(const std::string& env, const std::string& arguments) {
  const std::string command = env + " '" + KEYLOCK_BIN_DIR + "/keylock' " + arguments + " 2>&1 >/dev/null";
  ToolRun run;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return run;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) run.errors += buf;
  const int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class ToolFiles : public ::testing::Test {
 protected:
  keylock_test::TempDir temp_;
  const std::filesystem::path dir_ = temp_.Path();
};

TEST_F(ToolFiles, KeyTurnsIntoAMissingDirectoryFailAndNameTheFile) {
  const std::string file = (dir_ / "gone" / "keylock").string();
  for (const char* command : {"turn lock", "position"}) {
    const ToolRun run = RunTool("WINSTANDIN_KEYLOCK='" + file + "'", command);
    EXPECT_EQ(run.status, 3) << command << ": " << run.errors;
    EXPECT_NE(run.errors.find(file), std::string::npos) << command << ": " << run.errors;
    EXPECT_NE(run.errors.find("error 3"), std::string::npos) << command << ": " << run.errors;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone"));
  // The same commands work once the file can be made.
  const std::string usable = (dir_ / "keylock").string();
  EXPECT_EQ(RunTool("WINSTANDIN_KEYLOCK='" + usable + "'", "turn lock").status, 0);
  const ToolRun back = RunTool("WINSTANDIN_KEYLOCK='" + usable + "'", "position");
  EXPECT_EQ(back.status, 0) << back.errors;
}

TEST_F(ToolFiles, RegistrationIntoAFileThatIsNoRegistryFailsAndSaysSo) {
  const std::string file = (dir_ / "notes.txt").string();
  std::ofstream(file) << "my own notes\n";
  const std::string env =
      "WINSTANDIN_REGISTRY='" + file + "' WINSTANDIN_KEYLOCK='" + (dir_ / "keylock").string() + "'";
  const ToolRun run = RunTool(env, "register --device ToolFiles");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.errors.find("not a registry file"), std::string::npos) << run.errors;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "my own notes\n");
}

}  // namespace
