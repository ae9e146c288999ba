// Helpers for the tests of what an operator sees: the executable run as a
// client or a check to the end, raw requests on the control socket, and
// checks of the JSON and Prometheus answers.
#ifndef KORVID_TESTS_SUPPORT_OPERATOR_SUPPORT_H_
#define KORVID_TESTS_SUPPORT_OPERATOR_SUPPORT_H_

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

struct Finished {
  int status = -1;
  std::string out, err;
};

// Runs the sandbox's executable with args to its end.
inline Finished RunToEnd(const ServiceSandbox& service, const std::vector<std::string>& args,
                         std::map<std::string, std::string> env = {}) {
  ServiceProcess process(service.Command(args, std::move(env)));
  process.CloseStdin();
  Finished finished;
  if (!process.Wait(60000)) return finished;
  finished.status = process.ExitStatus();
  finished.out = process.Out();
  finished.err = process.Err();
  return finished;
}

// Runs the sandbox's executable with args (--status by default) until it
// exits with `status`, for up to 10 s: a core still starting, or one whose
// state is about to change, answers otherwise for a while. The last run.
inline Finished RunUntilStatus(const ServiceSandbox& service, int status,
                               const std::vector<std::string>& args = {"--status"}) {
  Finished last;
  for (int tries = 0; tries < 50; ++tries) {
    last = RunToEnd(service, args);
    if (last.status == status) break;
    usleep(200 * 1000);
  }
  return last;
}

// The control socket of a sandbox's core (a build-folder core: in HOME).
inline std::string SocketOf(const ServiceSandbox& service) {
  return service.Home() + "/qorbserver.sock";
}

// A connection to the socket at path; -1 when none.
inline int Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes, waiting up to timeoutMs in
// all; stops early (false in *closed) when the time is up.
inline std::string ReadUntilClosed(int fd, int timeoutMs, bool* closed = nullptr) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (closed != nullptr) *closed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return got;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      return got;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
}

// Sends bytes on a new connection and returns the whole answer.
inline std::string Ask(const std::string& path, const std::string& bytes) {
  const int fd = Connect(path);
  if (fd < 0) return "(no connection)";
  // A refusing core answers and closes before it reads: its answer is still
  // there to be read after a send that found the connection gone.
  if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE &&
      errno != ECONNRESET) {
    close(fd);
    return "(not sent)";
  }
  const std::string answer = ReadUntilClosed(fd, 15000);
  close(fd);
  return answer;
}

// Runs a Python program on text (standard input) and returns what it
// printed, or "python: ..." with its errors.
inline std::string Python(const std::string& program, const std::string& text) {
  ServiceProcess::Options options;
  options.executable = "/usr/bin/python3";
  options.argv = {"python3", "-c", program};
  options.env = WithEnvironment({});
  ServiceProcess python(options);
  python.Write(text);
  python.CloseStdin();
  if (!python.Wait(30000) || python.ExitStatus() != 0) return "python: " + python.Err();
  return python.Out();
}

// What is wrong with a text as the Prometheus text exposition format has
// it: comment lines "# HELP name text" and "# TYPE name type" (one TYPE per
// family, before its samples, families not interleaved), samples "name
// value" or "name{label="value",...} value" with valid names, escaped label
// values and a float value, a line feed after every line. Empty when nothing.
inline std::vector<std::string> MetricsProblems(const std::string& text) {
  static const std::regex kHelp(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
  static const std::regex kType(
      R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  static const std::regex kSample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})? ([-+]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?|NaN|[-+]Inf))");
  std::vector<std::string> problems;
  if (text.empty() || text.back() != '\n') problems.push_back("no line feed at the end");
  std::istringstream lines(text);
  std::string line, family;
  std::set<std::string> typed, finished;
  std::map<std::string, std::string> types;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kHelp)) continue;
    if (std::regex_match(line, m, kType)) {
      const std::string name = m[1];
      if (!typed.insert(name).second) problems.push_back("second TYPE: " + line);
      if (!family.empty()) finished.insert(family);
      family = name;
      types[name] = m[2];
      continue;
    }
    if (!std::regex_match(line, m, kSample)) {
      problems.push_back("not a sample: " + line);
      continue;
    }
    const std::string name = m[1];
    if (name != family) problems.push_back("sample outside its family: " + line);
    if (finished.count(name) != 0) problems.push_back("family interleaved: " + line);
    if (types[name] == "counter" && name.size() > 6 &&
        name.compare(name.size() - 6, 6, "_total") != 0) {
      problems.push_back("counter without _total: " + name);
    }
  }
  return problems;
}

// The value of the sample whose name and labels are exactly `series`
// ("korvid_up", "korvid_plugin_writes_total{plugin=\"a.so\"}"); "" if none.
inline std::string SampleValue(const std::string& metrics, const std::string& series) {
  std::istringstream lines(metrics);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, series.size() + 1, series + " ") == 0)
      return line.substr(series.size() + 1);
  }
  return "";
}

#endif  // KORVID_TESTS_SUPPORT_OPERATOR_SUPPORT_H_
