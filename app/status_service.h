// StatusService: the control socket of a started core, answering from
// snapshots of it (app/status_snapshot.h). Each run mode makes one after
// Core::Start and ends it before Core::Stop.
//
// Main thread. A socket that cannot be made is logged as a warning and the
// core runs on without one.
#ifndef KORVID_APP_STATUS_SERVICE_H_
#define KORVID_APP_STATUS_SERVICE_H_

#include <string>

#include "app/control_socket.h"
#include "app/status_snapshot.h"

class Core;

class StatusService {
 public:
  StatusService(Core* core, const ServiceIdentity& identity, const std::string& socketPath);
  ~StatusService() { socket_.Stop(); }
  StatusService(const StatusService&) = delete;
  StatusService& operator=(const StatusService&) = delete;

  // The answer to one request, its first line included. Any thread.
  static std::string Answer(Core& core, const ServiceIdentity& identity, ControlRequest request);

 private:
  ControlSocket socket_;
};

#endif  // KORVID_APP_STATUS_SERVICE_H_
