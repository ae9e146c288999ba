// The control socket's thread: accept, check the peer, read one bounded
// request, answer, close; every descriptor non-blocking, one poll for all.
#include "app/control_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include <wx/log.h>

#include "events/any_thread_log.h"
#include "pt/clock.h"
#include "pt/error_text.h"
#include "pt/thread.h"
#include "pt/unique_fd.h"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace {

// The most supplementary groups of a peer that the check looks at.
constexpr int kMaxPeerGroups = 256;

struct Client {
  int fd = -1;
  int64_t deadline = 0;  // monotonic ms
  char request[kMaxRequestBytes];
  size_t received = 0;
  bool answering = false;  // the request is in; the answer is going out
  std::string answer;
  size_t sent = 0;
};

std::string GroupName(gid_t gid) {
  struct group entry;
  struct group* found = nullptr;
  char buffer[4096];
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when some process accepts connections on the socket file at path.
bool Answers(const sockaddr_un& address) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answered;
}

std::string SystemError(const char* what) {
  return std::string(what) + ": " + pt::ErrorText(errno);
}

}  // namespace

class ControlSocket::Thread : public pt::thread {
 public:
  Thread(pt::unique_fd listenFd, pt::unique_fd wakeFd, gid_t group, Answerer answer)
      : pt::thread(false),
        listenFd_(std::move(listenFd)),
        wakeFd_(std::move(wakeFd)),
        group_(group),
        groupName_(GroupName(group)),
        answer_(std::move(answer)) {}
  ~Thread() override {
    waitfor();
    for (Client& client : clients_) {
      if (client.fd >= 0) close(client.fd);
    }
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Wake() {
    const uint64_t one = 1;
    // A failed write leaves the counter non-zero already (it can only
    // overflow), so poll sees the descriptor readable either way.
    (void)!write(wakeFd_.get(), &one, sizeof one);
  }

 protected:
  void execute() override;

 private:
  bool Allowed(int fd, struct ucred* peer);
  void Accept();
  // Reads what the client sent and starts its answer when the request is in.
  void Receive(Client& client);
  // Sends what the socket takes; true when the answer is all out.
  bool Send(Client& client);
  void Drop(Client& client) {
    close(client.fd);
    client.fd = -1;
  }

  // Set at construction, then read-only.
  const pt::unique_fd listenFd_;
  const pt::unique_fd wakeFd_;
  const gid_t group_;
  const std::string groupName_;
  const Answerer answer_;
  // This thread only.
  Client clients_[kMaxClients];
  RateLimitedLog refusals_{kRefusalLogMillis};
};

void ControlSocket::Thread::execute() {
  pollfd fds[2 + kMaxClients];
  Client* polled[2 + kMaxClients];
  while (!get_signaled()) {
    const int64_t now = pt::MonotonicMillis();
    int count = 0;
    fds[count++] = {wakeFd_.get(), POLLIN, 0};
    bool room = false;
    int64_t nearest = -1;
    for (Client& client : clients_) {
      if (client.fd < 0) {
        room = true;
        continue;
      }
      if (now >= client.deadline) {
        Drop(client);
        room = true;
        continue;
      }
      if (nearest < 0 || client.deadline < nearest) nearest = client.deadline;
      polled[count] = &client;
      fds[count++] = {client.fd, static_cast<short>(client.answering ? POLLOUT : POLLIN), 0};
    }
    const int listenAt = count;
    // While every slot is taken, later clients wait in the listen queue.
    if (room) fds[count++] = {listenFd_.get(), POLLIN, 0};
    const int timeout = nearest < 0 ? -1 : static_cast<int>(nearest - now);
    const int ready = poll(fds, static_cast<nfds_t>(count), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LogFromAnyThread(wxLOG_Error,
                       wxString(SystemError("control socket: poll failed; it answers no more")));
      return;
    }
    if (fds[0].revents != 0) {
      uint64_t drained;
      (void)!read(wakeFd_.get(), &drained, sizeof drained);
    }
    for (int i = 1; i < listenAt; ++i) {
      if (fds[i].revents == 0) continue;
      Client& client = *polled[i];
      if (client.answering) {
        if (Send(client) || (fds[i].revents & (POLLERR | POLLHUP)) != 0) Drop(client);
      } else {
        Receive(client);
      }
    }
    if (listenAt < count && fds[listenAt].revents != 0) Accept();
  }
}

bool ControlSocket::Thread::Allowed(int fd, struct ucred* peer) {
  socklen_t length = sizeof *peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, peer, &length) != 0) return false;
  if (peer->uid == 0 || peer->uid == geteuid() || peer->gid == group_) return true;
  gid_t groups[kMaxPeerGroups];
  socklen_t bytes = sizeof groups;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &bytes) != 0) return false;
  for (size_t i = 0; i < bytes / sizeof(gid_t); ++i) {
    if (groups[i] == group_) return true;
  }
  return false;
}

void ControlSocket::Thread::Accept() {
  const int fd = accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // gone again, or out of descriptors: the next poll tries again
  struct ucred peer = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  if (!Allowed(fd, &peer)) {
    static const char kRefused[] = "error refused\n";
    (void)!send(fd, kRefused, sizeof kRefused - 1, MSG_NOSIGNAL);
    close(fd);
    refusals_.LogWith(
        wxLOG_Warning,
        [&] {
          return wxString::Format(wxT("control socket: refused a client with uid %u, gid %u (PID "
                                      "%d): only root, the core's user and the group %s may ask"),
                                  static_cast<unsigned>(peer.uid), static_cast<unsigned>(peer.gid),
                                  static_cast<int>(peer.pid), wxString(groupName_));
        },
        "control socket: refused a client: only root, the core's user and its group may ask");
    return;
  }
  for (Client& client : clients_) {
    if (client.fd >= 0) continue;
    client.fd = fd;
    client.deadline = pt::MonotonicMillis() + kRequestMillis;
    client.received = 0;
    client.answering = false;
    client.answer.clear();
    client.sent = 0;
    Receive(client);
    return;
  }
  close(fd);  // not reached: the listener is polled only with a free slot
}

void ControlSocket::Thread::Receive(Client& client) {
  for (;;) {
    const size_t room = sizeof client.request - client.received;
    const ssize_t n = room == 0 ? 0 : recv(client.fd, client.request + client.received, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) client.received += static_cast<size_t>(n);
    const ControlRequest request = ParseControlRequest(client.request, client.received);
    if (request == ControlRequest::kIncomplete) {
      if (n > 0) continue;
      Drop(client);  // closed, or failed, before the line was complete
      return;
    }
    switch (request) {
      case ControlRequest::kTooLong:
        client.answer = "error request too long\n";
        break;
      case ControlRequest::kUnknown:
        client.answer = "error unknown request\n";
        break;
      default:
        try {
          client.answer = answer_(request);
        } catch (const std::bad_alloc&) {
          client.answer = "error no memory\n";
        }
        break;
    }
    client.answering = true;
    client.deadline = pt::MonotonicMillis() + kAnswerMillis;
    if (Send(client)) Drop(client);
    return;
  }
}

bool ControlSocket::Thread::Send(Client& client) {
  while (client.sent < client.answer.size()) {
    const ssize_t n = send(client.fd, client.answer.data() + client.sent,
                           client.answer.size() - client.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;  // the client went away: nothing more to send
    client.sent += static_cast<size_t>(n);
  }
  return true;
}

ControlSocket::ControlSocket() = default;

ControlSocket::~ControlSocket() { Stop(); }

bool ControlSocket::Start(const std::string& path, Answerer answer, std::string* problem) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    *problem = "the path is longer than a socket's address can be";
    return false;
  }
  struct stat existing;
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *problem = "a file that is not a socket is in the way";
      return false;
    }
    if (Answers(address)) {
      *problem = "another process answers on it";
      return false;
    }
    // Left behind by a core that ended without removing it.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *problem = SystemError("the old socket could not be removed");
      return false;
    }
  }
  pt::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) {
    *problem = SystemError("socket");
    return false;
  }
  // Connecting needs write permission on the file: with the core's umask
  // (022 in daemon mode) nobody else may connect between the bind and the
  // chmod, and the peer check holds whatever the mode.
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *problem = SystemError("bind");
    return false;
  }
  struct stat made;
  if (chmod(path.c_str(), 0660) != 0 || lstat(path.c_str(), &made) != 0 ||
      listen(fd.get(), 16) != 0) {
    *problem = SystemError("chmod, stat or listen");
    unlink(path.c_str());
    return false;
  }
  pt::unique_fd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.ok()) {
    *problem = SystemError("eventfd");
    unlink(path.c_str());
    return false;
  }
  path_ = path;
  device_ = made.st_dev;
  inode_ = made.st_ino;
  thread_ =
      std::make_unique<Thread>(std::move(fd), std::move(wake), made.st_gid, std::move(answer));
  thread_->start();
  return true;
}

void ControlSocket::Stop() {
  if (!thread_) return;
  thread_->signal();
  thread_->Wake();
  thread_.reset();  // joins, closes every descriptor
  // Only the file this socket made: a later core's must stay.
  struct stat now;
  if (lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) {
    unlink(path_.c_str());
  }
}
