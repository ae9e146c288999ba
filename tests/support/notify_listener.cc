/*
 * Binds a Unix datagram socket and splits what arrives into a growing list of lines. Nothing runs
 * in the background: the query methods drain the socket first, and WaitFor alone may block on it.
 * One index marks how far WaitFor has looked, while Lines and Count work on the whole list.
 */
#include "tests/support/notify_listener.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

NotifyListener::NotifyListener(const std::string& path) : path_(path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The length must leave room for the terminating zero, or strncpy below would cut the path short
  // and bind another name.
  if (fd_ < 0 || path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("notify socket");
  }
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  unlink(path.c_str());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind of the notify socket failed");
  }
}

NotifyListener::~NotifyListener() {
  close(fd_);
  unlink(path_.c_str());
}

void NotifyListener::Receive(int timeoutMs) {
  pollfd readable{fd_, POLLIN, 0};
  if (poll(&readable, 1, timeoutMs) <= 0) return;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    std::string datagram(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // One datagram may carry several states: READY=1, a newline and STATUS=up add two entries, and
    // empty lines add none.
    while (start < datagram.size()) {
      size_t end = datagram.find('\n', start);
      if (end == std::string::npos) end = datagram.size();
      if (end > start) lines_.push_back(datagram.substr(start, end - start));
      start = end + 1;
    }
  }
}

bool NotifyListener::WaitFor(const std::string& state, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Receive(0);
    // Lines that do not match are passed for good: with STATUS=a and READY=1 queued, waiting for
    // READY=1 leaves seen_ at 2, and a later wait for STATUS=a needs a new one.
    for (; seen_ < lines_.size(); ++seen_) {
      if (lines_[seen_] == state) {
        ++seen_;
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    Receive(static_cast<int>(left));
  }
}

void NotifyListener::Skip() {
  Receive(0);
  seen_ = lines_.size();
}

const std::vector<std::string>& NotifyListener::Lines() {
  Receive(0);
  return lines_;
}

size_t NotifyListener::Count(const std::string& state) {
  Receive(0);
  return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), state));
}
