// ControlSocket: the running core's local control socket, through which
// `qorbserver --status` and `--metrics` learn what it is doing.
//
// A Unix stream socket at a path of the installation (app/installation.h),
// mode 0660, in the group the core runs as. Each client is checked by its
// credentials (SO_PEERCRED and SO_PEERGROUPS): root, the core's own user and
// members of the socket's group are answered; anyone else gets "error
// refused" and is logged, at most one line per kRefusalLogMillis. Requests
// are read-only (app/control_request.h): none changes the core.
//
// Bounds: at most kMaxClients connections at once (more wait in the listen
// queue), one request of at most kMaxRequestBytes each, which must arrive
// within kRequestMillis of the connection; the answer must be taken within
// kAnswerMillis, or the connection is closed.
//
// Threads: one thread of its own accepts, reads and answers, with poll;
// the answers are made on it by the function given to Start, which must not
// wait for a plugin (TakeStatusSnapshot does not). It is never the
// dispatcher, the scheduler or a call thread.
//
//   state    | entered by                | the thread
//   stopped  | construction, Stop()      | none; no socket file
//   running  | Start() returned true     | answers; the file exists
//
// Start and Stop on the main thread: Start after Core::Start, Stop before
// Core::Stop, so that an answer never sees the plugin table change.
#ifndef KORVID_APP_CONTROL_SOCKET_H_
#define KORVID_APP_CONTROL_SOCKET_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "app/control_request.h"

class ControlSocket {
 public:
  static constexpr int kMaxClients = 4;
  static constexpr int kRequestMillis = 2000;
  static constexpr int kAnswerMillis = 10000;
  static constexpr int kRefusalLogMillis = 10000;

  // The whole answer to a request (its "ok ..." or "error ..." line
  // included). Called on the socket's thread.
  using Answerer = std::function<std::string(ControlRequest)>;

  ControlSocket();
  ~ControlSocket();  // Stop()
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Binds the socket at path and starts its thread. A file already there is
  // replaced only when it is a socket that no process answers on (left by
  // a core that crashed); false, with *problem, when it cannot be made.
  [[nodiscard]] bool Start(const std::string& path, Answerer answer, std::string* problem);
  // Ends the thread, closes every connection and removes the socket file
  // (if it is still the one Start made). Idempotent.
  void Stop();

 private:
  class Thread;
  std::unique_ptr<Thread> thread_;  // main thread only
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

#endif  // KORVID_APP_CONTROL_SOCKET_H_
