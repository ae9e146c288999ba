// ServicePluginFolder: the files through which a test steers the service
// plugin (tests/plugins/service_plugin.c) inside a running service:
// its folder, the control and reply FIFOs, and what it writes there. The
// service learns the folder from SERVICE_PLUGIN_DIR (Env()).
#ifndef KORVID_TESTS_SUPPORT_SERVICE_PLUGIN_FOLDER_H_
#define KORVID_TESTS_SUPPORT_SERVICE_PLUGIN_FOLDER_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

class ServicePluginFolder {
 public:
  explicit ServicePluginFolder(const std::string& path) : path_(path) {
    std::filesystem::create_directories(path_);
    if (mkfifo((path_ + "/control").c_str(), 0600) != 0 ||
        mkfifo((path_ + "/reply").c_str(), 0600) != 0) {
      throw std::runtime_error("mkfifo failed");
    }
    // Both ends held open here too: a command waits in the pipe until the
    // plugin reads it, and the reply end never reports a hang-up.
    control_ = open((path_ + "/control").c_str(), O_RDWR | O_CLOEXEC);
    reply_ = open((path_ + "/reply").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (control_ < 0 || reply_ < 0) throw std::runtime_error("opening the FIFOs failed");
  }
  ~ServicePluginFolder() {
    close(control_);
    close(reply_);
  }
  ServicePluginFolder(const ServicePluginFolder&) = delete;
  ServicePluginFolder& operator=(const ServicePluginFolder&) = delete;

  const std::string& Path() const { return path_; }
  // The environment that points the service's plugin here.
  std::map<std::string, std::string> Env() const { return {{"SERVICE_PLUGIN_DIR", path_}}; }

  void Send(char command) {
    if (write(control_, &command, 1) != 1) throw std::runtime_error("command not sent");
  }

  // Waits for the answer byte and takes it; false after timeoutMs. Answers
  // that come in another order wait for their own call.
  bool WaitReply(char answer, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      char c;
      while (read(reply_, &c, 1) == 1) received_ += c;
      const size_t at = received_.find(answer);
      if (at != std::string::npos) {
        received_.erase(at, 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd readable{reply_, POLLIN, 0};
      poll(&readable, 1, static_cast<int>(left));
    }
  }

  // A file the plugin wrote ("calls", "mask.open", ...); empty when absent.
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  const std::string path_;
  int control_ = -1;
  int reply_ = -1;
  std::string received_;  // answers read and not yet taken
};

#endif  // KORVID_TESTS_SUPPORT_SERVICE_PLUGIN_FOLDER_H_
