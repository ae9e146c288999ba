#include "camera/camera_settings.h"

#include <string.h>

#include <sstream>

#include "plugin_settings.h"
#include "video/text.h"
#include "video/stream_layout.h"

namespace camera {
namespace {

constexpr int kDefaultRetrySeconds = 5;
constexpr int kDefaultTimeoutSeconds = 10;
constexpr long kMaxSeconds = 86400;
constexpr long kMaxBacklogKib = 1L << 20;  // 1 GiB

bool ParseYesNo(const std::string& text, bool* out) {
  if (text == "yes" || text == "1" || text == "true") {
    *out = true;
  } else if (text == "no" || text == "0" || text == "false") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// An input line before the global defaults are applied: -1 is "not set".
struct PendingInput {
  InputSettings input;
  int pace = -1;
  int retry = -1;
  int timeout = -1;
};

bool ParseInput(const std::string& value, const std::vector<PendingInput>& earlier,
                PendingInput* out, std::string* problem) {
  std::istringstream words(value);
  std::string name, url, word;
  if (!(words >> name >> url)) {
    *problem = "an input needs a name and a URL: \"" + value + "\"";
    return false;
  }
  if (!video::ValidName(name)) {
    *problem = "the input name \"" + name +
               "\" is not 1 to 63 of A-Z a-z 0-9 . _ - (and may not start with '.')";
    return false;
  }
  for (const PendingInput& other : earlier) {
    if (other.input.name == name) {
      *problem = "the input name \"" + name + "\" is taken by an earlier input";
      return false;
    }
  }
  InputSettings& input = out->input;
  input.name = name;
  input.url = url;
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos || equals == 0) {
      *problem =
          video::Printf("input %s: \"%s\" is no key=value option", name.c_str(), word.c_str());
      return false;
    }
    const std::string key = word.substr(0, equals);
    const std::string option = word.substr(equals + 1);
    long number = 0;
    bool flag = false;
    if (key == "format") {
      input.format = option;
    } else if (key == "pace") {
      if (!ParseYesNo(option, &flag)) {
        *problem =
            video::Printf("input %s: pace is yes or no, not \"%s\"", name.c_str(), option.c_str());
        return false;
      }
      out->pace = flag ? 1 : 0;
    } else if (key == "retry" || key == "timeout") {
      if (!video::ParseCount(option.c_str(), kMaxSeconds, &number)) {
        *problem = video::Printf("input %s: %s is a number of seconds (0 to 86400), not \"%s\"",
                                 name.c_str(), key.c_str(), option.c_str());
        return false;
      }
      (key == "retry" ? out->retry : out->timeout) = static_cast<int>(number);
    } else {
      input.options.emplace_back(key, option);
    }
  }
  return true;
}

}  // namespace

std::string DefaultProtocols(const std::string& url, bool file) {
  if (file) return "file";
  const size_t colon = url.find("://");
  const std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  if (scheme == "rtsp" || scheme == "rtsps") return "rtsp,rtsps,rtp,srtp,udp,tcp,tls";
  if (scheme == "http" || scheme == "https") return "http,https,tcp,tls,crypto";
  if (scheme.empty()) return "file";  // a device format opens its own path
  return scheme + ",tcp,udp,tls,rtp";
}

std::string ShownUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t hostStart = scheme + 3;
  const size_t hostEnd = url.find_first_of("/?#", hostStart);
  const size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
  if (at == std::string::npos || at < hostStart) return url;
  const size_t colon = url.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

void ReadCameraSettings(FILE* file, CameraSettings* settings, std::vector<std::string>* problems) {
  std::vector<PendingInput> inputs;
  int retry = kDefaultRetrySeconds;
  int timeout = kDefaultTimeoutSeconds;
  int line = 0;
  char key[64];
  char value[960];
  int got;
  while ((got = KorvidSettingsNext(file, &line, key, sizeof key, value, sizeof value)) != 0) {
    const std::string where = "line " + std::to_string(line) + ": ";
    if (got < 0) {
      problems->push_back(where + "not a \"key = value\" line (or longer than 1,000 bytes)");
      continue;
    }
    const std::string name = key;
    long number = 0;
    std::string problem;
    if (name == "input") {
      PendingInput input;
      if (ParseInput(value, inputs, &input, &problem)) {
        inputs.push_back(std::move(input));
      } else {
        problems->push_back(where + problem);
      }
    } else if (name == "backlog_kib") {
      if (video::ParseCount(value, kMaxBacklogKib, &number) && number > 0) {
        settings->backlogBytes = static_cast<size_t>(number) << 10;
      } else {
        problems->push_back(where + "backlog_kib is a number from 1 to 1048576, not \"" + value +
                            "\"");
      }
    } else if (name == "retry" || name == "timeout") {
      if (video::ParseCount(value, kMaxSeconds, &number)) {
        (name == "retry" ? retry : timeout) = static_cast<int>(number);
      } else {
        problems->push_back(where + name + " is a number of seconds (0 to 86400), not \"" + value +
                            "\"");
      }
    } else {
      problems->push_back(where + video::Printf("unknown key \"%s\"", name.c_str()));
    }
  }

  for (PendingInput& pending : inputs) {
    InputSettings& input = pending.input;
    const bool isFile = input.format.empty() && (input.url.rfind("file:", 0) == 0 ||
                                                 input.url.find("://") == std::string::npos);
    input.live = !isFile;
    input.pace = pending.pace >= 0 ? pending.pace != 0 : isFile;
    input.retrySeconds = pending.retry >= 0 ? pending.retry : (input.live ? retry : 0);
    input.timeoutSeconds = pending.timeout >= 0 ? pending.timeout : timeout;
    bool protocols = false;
    for (const auto& option : input.options) {
      if (option.first == "protocol_whitelist") protocols = true;
      if ((option.first == "rtsp_flags" && option.second.find("listen") != std::string::npos) ||
          (option.first == "listen" && option.second != "0")) {
        input.listen = true;
      }
    }
    if (!protocols)
      input.options.emplace_back("protocol_whitelist", DefaultProtocols(input.url, isFile));
    settings->inputs.push_back(std::move(input));
  }
}

}  // namespace camera
