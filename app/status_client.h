// The client side of the control socket: `qorbserver --status [--json]`
// and `qorbserver --metrics`, run by the same executable as the core they
// ask, which finds the socket of its own installation (app/installation.h).
//
// Exit statuses: 0 the core answered and is healthy; 3 it answered, but its
// dispatcher has been in one plugin call longer than the watchdog interval;
// 1 no core answered (the reason on standard error; --metrics still prints
// korvid_up 0, for a text-file collector).
#ifndef KORVID_APP_STATUS_CLIENT_H_
#define KORVID_APP_STATUS_CLIENT_H_

#include <string>

#include "app/control_request.h"

int RunStatusClient(const std::string& socketPath, ControlRequest request);

#endif  // KORVID_APP_STATUS_CLIENT_H_
