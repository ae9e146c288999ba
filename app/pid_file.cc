#include "app/pid_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <libdaemon/dpid.h>

namespace {

// Set before the fork, then read-only; libdaemon keeps asking for it.
std::string chosenPath;

const char* ChosenPath() { return chosenPath.c_str(); }

// The program a process runs, as /proc shows it, without the mark the kernel
// adds once the file was removed or replaced (an upgrade). Empty when it
// cannot be seen (another user's process, a /proc that hides it).
std::string ProgramOf(const std::string& process) {
  char target[PATH_MAX];
  const ssize_t length = readlink(("/proc/" + process + "/exe").c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return "";
  std::string program(target, static_cast<size_t>(length));
  const std::string deleted = " (deleted)";
  if (program.size() > deleted.size() &&
      program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0) {
    program.resize(program.size() - deleted.size());
  }
  return program;
}

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The number libdaemon wrote ("1234\n"); 0 for anything else.
pid_t ReadPid(int fd) {
  char text[32];
  const ssize_t length = read(fd, text, sizeof text - 1);
  if (length <= 0) return 0;
  text[length] = '\0';
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (end == text || (*end != '\0' && *end != '\n') || value <= 0 || value > INT_MAX) return 0;
  return static_cast<pid_t>(value);
}

}  // namespace

void UsePidFile(const std::string& path) {
  chosenPath = path;
  daemon_pid_file_proc = path.empty() ? daemon_pid_file_proc_default : ChosenPath;
}

std::string PidFilePath() {
  const char* path = daemon_pid_file_proc();
  return path != nullptr ? path : "";
}

PidFileHolder InspectPidFile(const std::string& path) {
  PidFileHolder holder;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    holder.kind = errno == ENOENT ? PidFileHolder::kNone : PidFileHolder::kOther;
    return holder;
  }
  holder.pid = ReadPid(fd);
  close(fd);
  if (holder.pid == 0) {
    holder.kind = PidFileHolder::kOther;
    return holder;
  }
  if (holder.pid == getpid() || Gone(holder.pid)) {
    holder.kind = PidFileHolder::kStale;
    return holder;
  }
  const std::string program = ProgramOf(std::to_string(holder.pid));
  if (program.empty()) {
    // Hidden from us, or it ended just now.
    holder.kind = Gone(holder.pid) ? PidFileHolder::kStale : PidFileHolder::kOther;
    return holder;
  }
  const std::string self = ProgramOf("self");
  if (!self.empty() && program == self) {
    holder.kind = PidFileHolder::kThisInstallation;
    return holder;
  }
  const size_t slash = program.rfind('/');
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  holder.kind = name == "qorbserver" ? PidFileHolder::kOther : PidFileHolder::kStale;
  return holder;
}
