#include "app/status_client.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/status_report.h"
#include "pt/error_text.h"
#include "pt/unique_fd.h"

namespace {

// How long the client waits for the core, in all.
constexpr int kWaitSeconds = 10;
// The longest answer taken: a core with tens of thousands of plugins
// answers in a few megabytes.
constexpr size_t kMaxAnswerBytes = size_t{256} << 20;

bool Fail(const std::string& path, const std::string& why, ControlRequest request) {
  fprintf(stderr, "qorbserver: no core answers on %s: %s\n", path.c_str(), why.c_str());
  if (request == ControlRequest::kMetrics) fputs(FormatMetricsDown().c_str(), stdout);
  return false;
}

// The core's whole answer; false (after saying why) when there is none.
bool Ask(const std::string& path, ControlRequest request, std::string* answer) {
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Fail(path, "the path is too long", request);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const pt::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return Fail(path, pt::ErrorText(errno), request);
  timeval wait = {kWaitSeconds, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(path, pt::ErrorText(errno), request);
  }
  const std::string line = std::string(ControlRequestLine(request)) + "\n";
  // A core that refuses this client answers and closes before it reads the
  // request, so the send may find the connection gone: the answer is still
  // there to be read.
  if (send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()) &&
      errno != EPIPE && errno != ECONNRESET) {
    return Fail(path, pt::ErrorText(errno), request);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Fail(path,
                  errno == EAGAIN ? "no answer within " + std::to_string(kWaitSeconds) + " s"
                                  : pt::ErrorText(errno),
                  request);
    }
    if (n == 0) return true;
    answer->append(buffer, static_cast<size_t>(n));
    if (answer->size() > kMaxAnswerBytes) return Fail(path, "the answer is too long", request);
  }
}

}  // namespace

int RunStatusClient(const std::string& socketPath, ControlRequest request) {
  std::string answer;
  if (!Ask(socketPath, request, &answer)) return 1;
  const size_t end = answer.find('\n');
  const std::string head = answer.substr(0, end);
  if (head != "ok healthy" && head != "ok stalled") {
    const std::string why = head.rfind("error ", 0) == 0 ? "the core said: " + head.substr(6)
                                                         : "the answer made no sense";
    Fail(socketPath, why, request);
    return 1;
  }
  fwrite(answer.data() + end + 1, 1, answer.size() - end - 1, stdout);
  fflush(stdout);
  return head == "ok stalled" ? 3 : 0;
}
