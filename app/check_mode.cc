#include "app/check_mode.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "app/service_identity.h"
#include "app/stderr_log.h"
#include "core/plugin_loader.h"
#include "pt/clock.h"
#include "pt/trusted_path.h"
#include "sdk/inspect/plugin_report.h"

namespace {

// What a child process found out about one plugin file.
struct Outcome {
  bool reported = false;  // the child got as far as writing its report
  int status = korvid::kInspectNotLoadable;
  uint32_t id = 0;
  long loadMillis = 0;
  std::string reason;
  std::vector<std::string> warnings;
  std::string ended;  // how the child ended when it wrote no report
};

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The child's side: inspects the file and writes the report as lines.
[[noreturn]] void InspectInChild(const std::string& path,
                                 const std::map<uint32_t, std::string>& loaded, int out) {
  korvid::InspectOptions options;
  options.asRoot = geteuid() == 0;
  options.checkName = false;
  options.loaded = &loaded;
  const korvid::InspectReport report = korvid::InspectPlugin(path, options);
  std::string text = "status " + std::to_string(report.status) + "\nid " +
                     std::to_string(report.info.pluginId) + "\nms " +
                     std::to_string(static_cast<long>(report.loadMillis)) + "\nreason " +
                     OneLine(report.reason) + "\n";
  for (const korvid::Finding& warning : report.warnings) {
    text += "warning " + OneLine(warning.text) + "\n";
  }
  WriteText(out, text.data(), text.size());
  _exit(0);
}

void Parse(const std::string& text, Outcome* outcome) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a report cut short: ignored
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "status") {
      outcome->status = atoi(value.c_str());
      outcome->reported = true;
    } else if (key == "id") {
      outcome->id = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
    } else if (key == "ms") {
      outcome->loadMillis = atol(value.c_str());
    } else if (key == "reason") {
      outcome->reason = value;
    } else if (key == "warning") {
      outcome->warnings.push_back(value);
    }
  }
}

// Runs the inspection of one file in a child process, bounded in time.
Outcome Inspect(const std::string& path, const std::map<uint32_t, std::string>& loaded) {
  Outcome outcome;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    outcome.ended = std::string("no pipe for the child: ") + strerror(errno);  // NOLINT
    return outcome;
  }
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    outcome.ended = std::string("no child process: ") + strerror(errno);  // NOLINT
    close(pipeFds[0]);
    close(pipeFds[1]);
    return outcome;
  }
  if (child == 0) {
    close(pipeFds[0]);
    InspectInChild(path, loaded, pipeFds[1]);
  }
  close(pipeFds[1]);
  std::string text;
  const int64_t deadline = pt::MonotonicMillis() + int64_t{kCheckLoadSeconds} * 1000;
  bool timedOut = false;
  for (;;) {
    const int64_t left = deadline - pt::MonotonicMillis();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd readable = {pipeFds[0], POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  if (timedOut) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Parse(text, &outcome);
  if (timedOut) {
    outcome.reported = false;
    outcome.ended =
        "its Load (or Unload) did not return within " + std::to_string(kCheckLoadSeconds) + " s";
  } else if (!outcome.reported && WIFSIGNALED(status)) {
    outcome.ended = "it crashed with signal " + std::to_string(WTERMSIG(status)) + " (" +
                    strsignal(WTERMSIG(status)) +  // NOLINT(concurrency-mt-unsafe): one thread
                    ") while it was loaded";
  } else if (!outcome.reported) {
    outcome.ended = "the process that loaded it ended with status " +
                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                    " before it returned";
  }
  return outcome;
}

// The entries of the folder that the loader would try, in its order, and
// the others with why they are passed over; false when it cannot be listed.
bool ListFolder(const std::string& folder, std::vector<std::string>* files,
                std::vector<std::string>* passedOver, std::string* problem) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *problem = strerror(errno);  // NOLINT(concurrency-mt-unsafe): one thread
    return false;
  }
  // One DIR stream read by one thread: readdir is safe so.
  while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name[0] == '.') continue;  // hidden: the loader never looks
    struct stat info;
    const bool directory =
        entry->d_type == DT_DIR ||
        ((entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) &&
         stat((folder + '/').append(name).c_str(), &info) == 0 && S_ISDIR(info.st_mode));
    if (directory) continue;
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) {
      // Named like a disabled plugin (consumer.so.off), as the loader says.
      if (name.find(".so.") != std::string::npos) passedOver->push_back(name);
      continue;
    }
    files->push_back(name);
  }
  closedir(dir);
  return true;
}

// As root the loader reaches the plugins folder by a walk that checks every
// folder from "/" and refuses a folder that anyone but root may write (the
// start then fails); the check walks it the same way. False, with *why, when
// the start would refuse it.
bool FolderTrustedAsRoot(const std::string& folder, std::string* why) {
  const pt::PathTrust root;
  std::string absolute;
  pt::WalkedPath walked;
  if (!pt::AbsolutePath(folder, &absolute, why) || !pt::WalkTrusted(absolute, root, &walked, why)) {
    return false;
  }
  if (!walked.exists) return true;  // the listing says it is not there
  return pt::FolderTrusted(walked.folderInfo, walked.folderPath, root, &walked.info, walked.name,
                           why) &&
         pt::FolderWritableOnlyByTrusted(walked.info, walked.Path(), root, why);
}

}  // namespace

int RunCheck(const wxFileName& executable) {
  bool ok = true;
  const SettingsInEffect settings = ReadSettingsInEffect();
  if (!settings.problem.empty()) {
    ok = false;
    printf("settings %s: %s; the start would watch memory (the default)\n", settings.file.c_str(),
           settings.problem.c_str());
  } else if (!settings.exists) {
    printf("settings %s: no file; the start would watch memory (the default) and write it\n",
           settings.file.c_str());
  } else {
    printf("settings %s: memory %s\n", settings.file.c_str(),
           settings.watch ? "watched" : "not watched");
  }

  const wxCharBuffer folderBytes = PluginFolder(executable).fn_str();
  const std::string folder(folderBytes.data(), folderBytes.length());
  std::vector<std::string> files, passedOver;
  std::string problem;
  if (!ListFolder(folder, &files, &passedOver, &problem)) {
    printf("plugins %s: cannot be listed: %s; the core would not start\n", folder.c_str(),
           problem.c_str());
    fflush(stdout);
    return 1;
  }
  if (geteuid() == 0 && !FolderTrustedAsRoot(folder, &problem)) {
    printf("plugins %s: refused: %s; the core would not start\n", folder.c_str(), problem.c_str());
    fflush(stdout);
    return 1;
  }

  std::map<uint32_t, std::string> loaded;
  size_t loadable = 0;
  for (const std::string& name : files) {
    const Outcome outcome = Inspect((folder + '/').append(name), loaded);
    if (!outcome.reported) {
      printf("plugin %s: refused: %s; the start would fail the same way\n", name.c_str(),
             outcome.ended.c_str());
    } else if (outcome.status == korvid::kInspectAccepted) {
      ++loadable;
      loaded.emplace(outcome.id, name);
      printf("plugin %s: loaded, ID 0x%08X, Load took %ld ms\n", name.c_str(), outcome.id,
             outcome.loadMillis);
    } else {
      const bool skipped =
          outcome.status == korvid::kInspectNotLoadable || outcome.status == korvid::kInspectNoLoad;
      printf("plugin %s: %s: %s\n", name.c_str(), skipped ? "skipped" : "refused",
             outcome.reason.c_str());
    }
    for (const std::string& warning : outcome.warnings) {
      printf("plugin %s: warning: %s\n", name.c_str(), warning.c_str());
    }
  }
  for (const std::string& name : passedOver) {
    printf("plugin %s: passed over: not named *.so\n", name.c_str());
  }
  if (loadable != files.size()) ok = false;
  printf("%s: %zu of %zu plugin files would load; the setting is %s\n", ok ? "ok" : "problems",
         loadable, files.size(), settings.problem.empty() ? "valid" : "not valid");
  fflush(stdout);
  return ok ? 0 : 1;
}
