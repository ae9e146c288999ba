// NotifyListener: a stand-in for the service manager's notification socket.
// It binds a datagram socket at a path, to be passed to the service as
// NOTIFY_SOCKET, and collects the states the service sends with sd_notify,
// one entry per line ("READY=1", "STATUS=...", "WATCHDOG=1").
#ifndef KORVID_TESTS_SUPPORT_NOTIFY_LISTENER_H_
#define KORVID_TESTS_SUPPORT_NOTIFY_LISTENER_H_

#include <string>
#include <vector>

class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  const std::string& Path() const { return path_; }

  // Waits up to timeoutMs for a line equal to state that has not been
  // returned by an earlier WaitFor; true when it came.
  bool WaitFor(const std::string& state, int timeoutMs = 10000);
  // Marks every line received so far as looked at: a later WaitFor sees only
  // what arrives from now on.
  void Skip();
  // Every line received so far (what has arrived is read first).
  const std::vector<std::string>& Lines();
  // The number of lines equal to state received so far.
  size_t Count(const std::string& state);

 private:
  void Receive(int timeoutMs);

  std::string path_;
  int fd_ = -1;
  std::vector<std::string> lines_;
  size_t seen_ = 0;  // lines before this index were looked at by WaitFor
};

#endif  // KORVID_TESTS_SUPPORT_NOTIFY_LISTENER_H_
