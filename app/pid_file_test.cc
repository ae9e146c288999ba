#include "app/pid_file.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A process that lives until the test ends it.
class Running {
 public:
  // A copy of this test program, which runs the same executable file.
  static Running Fork() {
    const pid_t pid = fork();
    if (pid == 0) {
      pause();
      _exit(0);
    }
    return Running(pid);
  }
  // Another program, sleep, run from the path given.
  static Running Program(const std::string& path) {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
    return Running(pid);
  }
  ~Running() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Running(Running&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Running& operator=(Running&&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  explicit Running(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// A PID that no process has any more.
pid_t GonePid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class PidFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char scratch[] = "/tmp/korvid-pid-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(scratch));
    dir = scratch;
    path = dir + "/qorbserver.pid";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  PidFileHolder Inspect(const std::string& content) {
    std::ofstream(path) << content;
    return InspectPidFile(path);
  }

  std::string dir, path;
};

TEST_F(PidFileTest, TellsWhatTheFileNames) {
  // A qorbserver of another folder: sleep under that name.
  const std::string other = dir + "/qorbserver";
  fs::copy_file("/bin/sleep", other);
  Running ofThisProgram = Running::Fork();
  Running otherProgram = Running::Program("/bin/sleep");
  Running otherCore = Running::Program(other);
  ASSERT_GT(ofThisProgram.Pid(), 0);
  ASSERT_GT(otherProgram.Pid(), 0);
  ASSERT_GT(otherCore.Pid(), 0);
  const pid_t gone = GonePid();

  struct Case {
    const char* name;
    std::string content;
    PidFileHolder::Kind kind;
    pid_t pid;
  };
  const Case cases[] = {
      {"a process that is gone", std::to_string(gone) + "\n", PidFileHolder::kStale, gone},
      {"this process", std::to_string(getpid()) + "\n", PidFileHolder::kStale, getpid()},
      {"a running process of this executable", std::to_string(ofThisProgram.Pid()) + "\n",
       PidFileHolder::kThisInstallation, ofThisProgram.Pid()},
      {"a running process of another program", std::to_string(otherProgram.Pid()) + "\n",
       PidFileHolder::kStale, otherProgram.Pid()},
      {"a running qorbserver of another folder", std::to_string(otherCore.Pid()) + "\n",
       PidFileHolder::kOther, otherCore.Pid()},
      {"no newline", std::to_string(ofThisProgram.Pid()), PidFileHolder::kThisInstallation,
       ofThisProgram.Pid()},
      {"not a number", "qorbserver\n", PidFileHolder::kOther, 0},
      {"empty", "", PidFileHolder::kOther, 0},
      {"a number and more", std::to_string(otherProgram.Pid()) + " 1\n", PidFileHolder::kOther, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PidFileHolder holder = Inspect(c.content);
    EXPECT_EQ(c.kind, holder.kind);
    EXPECT_EQ(c.pid, holder.pid);
  }

  // The program of a process still shows as itself once its file is gone
  // (as after an upgrade).
  fs::remove(other);
  const PidFileHolder replaced = Inspect(std::to_string(otherCore.Pid()) + "\n");
  EXPECT_EQ(PidFileHolder::kOther, replaced.kind);

  fs::remove(path);
  EXPECT_EQ(PidFileHolder::kNone, InspectPidFile(path).kind);
}

}  // namespace
