#include "app/status_service.h"

#include <wx/log.h>

#include "app/status_report.h"

StatusService::StatusService(Core* core, const ServiceIdentity& identity,
                             const std::string& socketPath) {
  std::string problem;
  const bool started = socket_.Start(
      socketPath,
      [core, identity](ControlRequest request) { return Answer(*core, identity, request); },
      &problem);
  if (!started) {
    wxLogWarning(wxT("control socket %s not made: %s; qorbserver --status cannot reach this core"),
                 wxString::FromUTF8(socketPath.c_str()), wxString::FromUTF8(problem.c_str()));
  }
}

std::string StatusService::Answer(Core& core, const ServiceIdentity& identity,
                                  ControlRequest request) {
  const StatusSnapshot status = TakeStatusSnapshot(core, identity);
  std::string answer = status.stalled ? "ok stalled\n" : "ok healthy\n";
  switch (request) {
    case ControlRequest::kStatusJson:
      answer += FormatStatusJson(status);
      break;
    case ControlRequest::kMetrics:
      answer += FormatMetrics(status);
      break;
    default:
      answer += FormatStatusText(status);
      break;
  }
  return answer;
}
