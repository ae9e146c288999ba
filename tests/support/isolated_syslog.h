// Running the service's daemon side without touching the machine: a private
// mount namespace with its own /run (where the PID file goes) and its own
// /dev, in which a datagram socket at /dev/log stands in for the system log.
//
//   std::string why;
//   if (!EnterIsolatedSystem(&why)) GTEST_SKIP() << why;
//   SyslogSink sink;            // binds /dev/log
//   ... start processes: they inherit the namespace ...
//   auto line = sink.WaitFor("Successfully started");
//
// Needs root (CAP_SYS_ADMIN). The namespace is entered once per process and
// lasts until it exits; processes started afterwards share it.
#ifndef KORVID_TESTS_SUPPORT_ISOLATED_SYSLOG_H_
#define KORVID_TESTS_SUPPORT_ISOLATED_SYSLOG_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Enters the namespace: / made private, tmpfs on /run, a tmpfs /dev holding
// only null, zero, full, random, urandom and tty. False, with the reason, when
// that is impossible here (not root, no namespaces).
bool EnterIsolatedSystem(std::string* why);

// One datagram as glibc's syslog() sends it: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT".
struct SyslogLine {
  int facility = -1;  // LOG_DAEMON >> 3 == 3
  int priority = -1;  // LOG_ERR == 3, LOG_INFO == 6, ...
  std::string ident;
  pid_t pid = 0;  // 0 when the line carries none
  std::string text;
  std::string raw;
};
// Parses a datagram; nullopt when it does not have that form.
std::optional<SyslogLine> ParseSyslogLine(const std::string& datagram);

// The receiving end of /dev/log. Datagrams are read when a caller asks, so
// whatever was sent before the call is seen by it.
class SyslogSink {
 public:
  SyslogSink();  // replaces any previous socket file at /dev/log
  ~SyslogSink();
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;

  // Every line received so far (everything already sent is read first).
  std::vector<SyslogLine> Lines();
  // The first line whose text contains text (and whose pid is pid, when pid
  // is not 0), waiting up to timeoutMs for it to arrive.
  std::optional<SyslogLine> WaitFor(const std::string& text, pid_t pid = 0, int timeoutMs = 10000);
  // The lines whose text contains text.
  std::vector<SyslogLine> Matching(const std::string& text);

 private:
  // Reads what has arrived, waiting up to timeoutMs for the first datagram.
  void Receive(int timeoutMs);
  int fd_ = -1;
  std::vector<SyslogLine> lines_;
};

#endif  // KORVID_TESTS_SUPPORT_ISOLATED_SYSLOG_H_
