/*
 * Runs a program as a child process and follows its output and its end through pipes and a pidfd.
 * The constructor makes the pipes, forks and execs; after that Pump() is the one place that reads
 * them and notices the exit, and the waiting methods loop on it until their condition or deadline
 * is met. Output therefore gathers in out_ and err_ only while such a wait runs. Once exited_ is
 * set the pid has been reaped, and the class neither signals nor waits for it again.
 */
#include "tests/support/service_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The descriptor polls readable once the process ends, so an exit can be awaited with a timeout
// and together with pipes.
int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Never negative, because poll() takes a negative timeout as no limit. Less than a whole
// millisecond counts as 0.
int MillisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The pointers refer to the caller's strings, which must outlive them and stay unchanged. execve()
// needs the null at the end.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::vector<std::string> WithEnvironment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item = *entry;
    // An entry without '=' counts as a name as a whole: find() gives npos, and substr() then takes
    // everything.
    if (changes.count(item.substr(0, item.find('='))) == 0) env.push_back(item);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

int WaitForExit(pid_t pid, int timeoutMs) {
  const int fd = PidFd(pid);
  if (fd >= 0) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, timeoutMs);
    close(fd);
    // Once the descriptor is readable the process has ended, so waitpid() below returns at once:
    // with the status of a child, or with an error for any other process.
    if (ready == 0) return -2;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) == pid) return Decode(status);
  return -1;
}

void SendSignal(pid_t pid, int sig) {
  kill(pid, sig);
#if defined(__SANITIZE_THREAD__)
  // Through a pidfd, so that a pid taken over by another process after the
  // service ended never gets the signal.
  const int fd = PidFd(pid);
  if (fd < 0) return;
  // The thread outlives this call, so it copies what it uses and closes the descriptor itself.
  std::thread([fd, sig] {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) != 0) break;
    }
    close(fd);
  }).detach();
#endif
}

bool SignalUntilSeen(pid_t pid, int sig, const std::function<bool(int)>& seen, int timeoutMs) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kRepeatMillis = 500;
#else
  // As long as the whole timeout, so the first seen() gets all the time there is.
  const int kRepeatMillis = timeoutMs;
#endif
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    kill(pid, sig);
    const int left = MillisLeft(deadline);
    if (seen(left < kRepeatMillis ? left : kRepeatMillis)) return true;
    // Checked after seen(), so even a timeout of 0 sends one signal and looks once. A seen() that
    // gives up early leads to another signal.
    if (MillisLeft(deadline) == 0) return false;
  }
}

ServiceProcess::ServiceProcess(const Options& options) {
  int in[2], out[2], err[2];
  // The child's copies on 0, 1 and 2 lose the close-on-exec flag, so only they survive exec.
  // Otherwise the child would hold the write end of its own input and never see it end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = options.env;
  if (options.stderrIsJournal) {
    struct stat pipeStatus;
    if (fstat(err[1], &pipeStatus) != 0) throw std::runtime_error("fstat failed");
    env.push_back("JOURNAL_STREAM=" + std::to_string(pipeStatus.st_dev) + ":" +
                  std::to_string(pipeStatus.st_ino));
  }
  // Built before the fork, since allocating is not allowed after it, and after the last change to
  // env, which may move its strings.
  std::vector<char*> argvp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.uid >= 0) {
      // The user goes last: without root the two calls before it would fail.
      if (setgroups(options.groups.size(), options.groups.data()) != 0 ||
          setgid(static_cast<gid_t>(options.gid)) != 0 ||
          setuid(static_cast<uid_t>(options.uid)) != 0) {
        // 125, 126 and 127 show in ExitStatus() whether the identity, the directory or the exec
        // failed.
        _exit(125);
      }
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(options.executable.c_str(), argvp.data(), envp.data());
    _exit(127);
  }
  // If the parent kept the write ends, reading would never reach the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
  // The child is not reaped yet, so its pid cannot have passed to another process.
  pidfd_ = PidFd(pid_);
  if (pidfd_ < 0) throw std::runtime_error("pidfd_open failed");
}

ServiceProcess::~ServiceProcess() {
  if (!exited_) {
    kill(pid_, SIGKILL);
    Reap();
  }
  for (int fd : {in_, outFd_, errFd_, pidfd_}) {
    if (fd >= 0) close(fd);
  }
}

bool ServiceProcess::Pump(int timeoutMs) {
  pollfd fds[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
  // After the exit the pidfd would stay readable and end every poll at once, so it is left out.
  const nfds_t count = exited_ ? 2 : 3;
  const int ready = poll(fds, count, timeoutMs);
  if (ready <= 0) return false;
  bool progressed = false;
  for (int i = 0; i < 2; ++i) {
    // Any event counts, not just POLLIN: a hang-up has to reach the read that returns 0. poll()
    // itself skips the -1 of a closed pipe.
    if (fds[i].revents == 0 || fds[i].fd < 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      progressed = true;
    } else if (n == 0) {
      // End of output: stop polling this pipe.
      close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
      progressed = true;
    }
  }
  if (count == 3 && fds[2].revents != 0) {
    Reap();
    progressed = true;
  }
  return progressed;
}

void ServiceProcess::Reap() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = Decode(status);
  exited_ = true;
}

bool ServiceProcess::WaitForStdout(const std::string& text, int timeoutMs) {
  return WaitForText(out_, text, timeoutMs);
}

bool ServiceProcess::WaitForStderr(const std::string& text, int timeoutMs) {
  return WaitForText(err_, text, timeoutMs);
}

// stream is out_ or err_ itself, so each turn searches what Pump() has just added. Text is not
// used up: output from before the call counts too.
bool ServiceProcess::WaitForText(const std::string& stream, const std::string& text,
                                 int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (stream.find(text) != std::string::npos) return true;
    if (exited_) {
      // Only what is still in the pipes can bring the text now.
      if (!Pump(0)) return false;
      continue;
    }
    const int left = MillisLeft(deadline);
    if (left == 0) return false;
    Pump(left);
  }
}

void ServiceProcess::Write(const std::string& bytes) {
  if (write(in_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("write to the process failed");
  }
}

void ServiceProcess::CloseStdin() {
  close(in_);
  // Keeps the destructor from closing the descriptor a second time.
  in_ = -1;
}

bool ServiceProcess::Wait(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Reading goes on during the wait, because a child facing a full pipe would block and never
  // exit.
  while (!exited_) {
    const int left = MillisLeft(deadline);
    if (left == 0) return false;
    Pump(left);
  }
  // Whatever the process wrote before it exited is in the pipes now.
  while (Pump(0)) {
  }
  return true;
}
