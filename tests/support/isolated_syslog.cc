/*
 * Gives the test process private /dev and /run mounts and plays the system log at /dev/log inside
 * them. The namespace has to be entered before a sink is built, because the sink replaces whatever
 * lies at /dev/log. The sink has no thread of its own: datagrams queue in the socket until a query
 * drains them through the parser into one growing list, which the queries then search. That list
 * has no lock, so a sink belongs to one thread.
 */
#include "tests/support/isolated_syslog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

constexpr const char* kLogPath = "/dev/log";

std::string Failed(const std::string& what) { return what + ": " + strerror(errno); }

bool Isolate(std::string* why) {
  if (geteuid() != 0) {
    *why = "not root: a private mount namespace with its own /run and /dev/log needs root";
    return false;
  }
  // Gives the calling thread its own copy of the mount table; threads and processes it starts
  // afterwards inherit it.
  if (unshare(CLONE_NEWNS) != 0) {
    *why = Failed("unshare(CLONE_NEWNS)");
    return false;
  }
  // Has to precede the other mounts: where / is shared, as systemd sets it up, they would
  // otherwise propagate back to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = Failed("making / private");
    return false;
  }
  // The devices a process needs, bound from the real /dev into a fresh
  // tmpfs, so the socket at /dev/log exists only in here.
  char scratch[] = "/tmp/korvid-dev-XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    *why = Failed("mkdtemp");
    return false;
  }
  const std::string old = scratch;
  // Keeps the real devices reachable once the tmpfs covers /dev.
  if (mount("/dev", old.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *why = Failed("binding /dev");
    return false;
  }
  if (mount("none", "/dev", "tmpfs", 0, "mode=755") != 0) {
    *why = Failed("tmpfs on /dev");
    return false;
  }
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string target = std::string("/dev/") + node;
    // A bind mount needs an existing target, so an empty file is made first. If that fails, the
    // mount below fails and reports it.
    const int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
    if (mount((old + "/" + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      *why = Failed("binding " + target);
      return false;
    }
  }
  // The device nodes are mounts of their own by now and outlive this one. Detaching it lets rmdir
  // remove the scratch folder from /tmp.
  umount2(old.c_str(), MNT_DETACH);
  rmdir(old.c_str());
  if (mount("none", "/run", "tmpfs", 0, "mode=755") != 0) {
    *why = Failed("tmpfs on /run");
    return false;
  }
  return true;
}

}  // namespace

bool EnterIsolatedSystem(std::string* why) {
  static std::string reason;
  static const bool entered = Isolate(&reason);
  *why = reason;
  return entered;
}

// Worked example: in "<27>Jan  2 03:04:05 korvid[42]: up" the 27 gives facility 3 and priority 3.
// The '>' is at 3, so the tag starts at 20; the colon is at 30, and the text starts at 32.
std::optional<SyslogLine> ParseSyslogLine(const std::string& datagram) {
  SyslogLine line;
  line.raw = datagram;
  if (datagram.empty() || datagram[0] != '<') return std::nullopt;
  const size_t close = datagram.find('>');
  if (close == std::string::npos) return std::nullopt;
  const int pri = atoi(datagram.substr(1, close - 1).c_str());
  line.facility = pri >> 3;
  line.priority = pri & 7;
  // The time stamp "Mmm dd hh:mm:ss " is 16 characters.
  const size_t tag = close + 1 + 16;
  // A search that starts past the end finds nothing, so a datagram cut short is refused before
  // substr could throw.
  const size_t colon = datagram.find(": ", tag);
  if (tag > datagram.size() || colon == std::string::npos) return std::nullopt;
  std::string ident = datagram.substr(tag, colon - tag);
  const size_t bracket = ident.find('[');
  if (bracket != std::string::npos && ident.back() == ']') {
    line.pid = atoi(ident.substr(bracket + 1).c_str());
    ident.resize(bracket);
  }
  line.ident = ident;
  line.text = datagram.substr(colon + 2);
  return line;
}

SyslogSink::SyslogSink() {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(Failed("socket"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, kLogPath, sizeof address.sun_path - 1);
  // bind fails on an existing path, so an old socket file has to go first.
  unlink(kLogPath);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(Failed("bind /dev/log"));
  }
  // Every user may log, as with the system's own socket.
  chmod(kLogPath, 0666);
}

SyslogSink::~SyslogSink() {
  close(fd_);
  unlink(kLogPath);
}

void SyslogSink::Receive(int timeoutMs) {
  pollfd entry{fd_, POLLIN, 0};
  // Only the first poll waits; the later ones use 0 and drain what is already queued.
  for (int wait = timeoutMs; poll(&entry, 1, wait) > 0; wait = 0) {
    char buffer[8192];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return;
    std::string datagram(buffer, static_cast<size_t>(n));
    if (auto line = ParseSyslogLine(datagram)) {
      lines_.push_back(*line);
    } else {
      // Datagrams of another form are kept whole as text, so searches still find them; their
      // facility and priority stay -1.
      SyslogLine raw;
      raw.raw = raw.text = datagram;
      lines_.push_back(raw);
    }
  }
}

std::vector<SyslogLine> SyslogSink::Lines() {
  Receive(0);
  return lines_;
}

std::vector<SyslogLine> SyslogSink::Matching(const std::string& text) {
  std::vector<SyslogLine> found;
  for (const SyslogLine& line : Lines()) {
    if (line.text.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Each call searches from the first line kept, so it can return a line that arrived before the
// call or was returned earlier.
std::optional<SyslogLine> SyslogSink::WaitFor(const std::string& text, pid_t pid, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Receive returns after any burst of datagrams, matching or not, so the loop checks just the new
  // lines and then waits for the time left. Searching before the time check means lines from the
  // last wait still count.
  size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      const SyslogLine& line = lines_[seen];
      if (line.text.find(text) != std::string::npos && (pid == 0 || line.pid == pid)) return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    Receive(static_cast<int>(left));
  }
}
