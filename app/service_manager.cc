#include "app/service_manager.h"

#include <stdlib.h>

#include <systemd/sd-daemon.h>

namespace {

std::string Utf8(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

}  // namespace

ServiceManagerLink::ServiceManagerLink() {
  const char* socket = getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): read at start
  notifying_ = socket != nullptr && socket[0] != '\0';
  uint64_t micros = 0;
  // Checks WATCHDOG_PID too, when the manager set it, so that a child that
  // inherited the variables does not ping in the service's name.
  if (notifying_ && sd_watchdog_enabled(0, &micros) > 0 && micros > 0) {
    watchdogMillis_ = static_cast<int64_t>((micros + 999) / 1000);
  }
}

void ServiceManagerLink::Send(const std::string& state) {
  if (notifying_) sd_notify(0, state.c_str());
}

void ServiceManagerLink::Status(const wxString& text) { Send("STATUS=" + Utf8(text)); }

void ServiceManagerLink::Ready(const wxString& text) {
  const std::string status = Utf8(text);
  {
    pt::mutexlock guard(lock_);
    runningStatus_ = status;
  }
  Send("READY=1\nSTATUS=" + status);
}

void ServiceManagerLink::Stopping() { Send("STOPPING=1\nSTATUS=Stopping"); }

void ServiceManagerLink::Ping() { Send("WATCHDOG=1"); }

void ServiceManagerLink::Stalled(const wxString& what) { Send("STATUS=Stalled: " + Utf8(what)); }

void ServiceManagerLink::Recovered() {
  std::string status;
  {
    pt::mutexlock guard(lock_);
    status = runningStatus_;
  }
  Send("STATUS=" + status);
}
