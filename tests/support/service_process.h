// ServiceProcess: the real executable run as a child process, with its
// standard input, output and error on pipes.
//
//   ServiceProcess p({exe, {"qorbserver", "-d"}, WithEnvironment({{"HOME", home}}), cwd});
//   ASSERT_TRUE(p.WaitForStdout("press any key"));
//   p.Write("x");
//   ASSERT_TRUE(p.Wait());
//   EXPECT_EQ(0, p.ExitStatus());
//
// The destructor kills (SIGKILL) and reaps a process that is still running.
// Output is read while waiting; a daemon's background process may keep the
// pipes open after the foreground has exited, so Wait() ends on the exit of
// the child itself, not on the end of its output.
#ifndef KORVID_TESTS_SUPPORT_SERVICE_PROCESS_H_
#define KORVID_TESTS_SUPPORT_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// The test's own environment with the given variables replaced or added; an
// empty value removes the variable.
std::vector<std::string> WithEnvironment(const std::map<std::string, std::string>& changes);

// Waits up to timeoutMs for a process that is not necessarily a child to end
// (pidfd), then reaps it if it is one. The exit code (or 128 + signal) of a
// reaped child, -1 when it ended but was not ours to reap, -2 on timeout.
int WaitForExit(pid_t pid, int timeoutMs);

// Sends sig to the service process pid, as kill() does. Under
// ThreadSanitizer the signal is sent again every half second for ten
// seconds, for as long as the process lives: the sanitizer runs a handler
// late on a thread that is not inside a call it knows to block, and drops it
// now and then (seen when the thread ended first, and under load). The other
// builds check that one signal is enough.
void SendSignal(pid_t pid, int sig);

// Sends sig to pid, then calls seen(ms), which waits up to ms for what the
// signal should bring about, until it says so: one signal in most builds;
// under ThreadSanitizer (see SendSignal) it is sent again every half second,
// and never again once seen() is true, for a signal that a later repeat would
// harm (one that is only logged, whose repeat could come after the stop).
// False when nothing was seen within timeoutMs.
bool SignalUntilSeen(pid_t pid, int sig, const std::function<bool(int)>& seen,
                     int timeoutMs = 10000);

class ServiceProcess {
 public:
  struct Options {
    std::string executable;         // the file to run
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> env;   // NAME=value entries
    std::string cwd;                // working directory; empty: the test's
    // Sets JOURNAL_STREAM to name the standard-error pipe, as a service
    // manager does when standard error is the journal.
    bool stderrIsJournal = false;
    // Runs the program as this user (and group, with these supplementary
    // groups) instead of the test's; -1 keeps the test's. Needs root.
    int uid = -1;
    int gid = -1;
    std::vector<gid_t> groups;
  };

  explicit ServiceProcess(const Options& options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Reads output until standard output contains text; false after timeoutMs
  // or when the process ended without writing it.
  bool WaitForStdout(const std::string& text, int timeoutMs = 10000);
  // The same for standard error.
  bool WaitForStderr(const std::string& text, int timeoutMs = 10000);
  void Write(const std::string& bytes);
  void CloseStdin();
  // Waits for the process to exit; false after timeoutMs.
  bool Wait(int timeoutMs = 20000);
  bool Exited() const { return exited_; }
  // Exit code, or 128 + the signal that ended it. Valid after Wait().
  int ExitStatus() const { return status_; }

  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  // Reads what the pipes hold, waiting up to timeoutMs for something to
  // happen (output or exit). True when something happened.
  bool Pump(int timeoutMs);
  bool WaitForText(const std::string& stream, const std::string& text, int timeoutMs);
  void Reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string out_, err_;
};

#endif  // KORVID_TESTS_SUPPORT_SERVICE_PROCESS_H_
