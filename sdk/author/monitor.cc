// monitor: says in the core's log what the core says about itself: the
// status document, the settings document, the throttling notice and the
// core's text messages; and keeps the latest status document in a file.
//
// A plugin as its author writes it from the plugin guide alone, in C++: the
// documents told apart by their first bytes, routed IOCTL deliveries beside
// Write, the settings file, the state folder, KorvidLog.
//
// monitor.conf, in the core's settings folder:
//   plugins = yes            one line per plugin of the status document (yes or no)
//   status = status.xml      the file, in the folder "monitor" of the state folder
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "plugin_interface.h"
#include "plugin_log.h"
#include "plugin_settings.h"

namespace {

constexpr uint32_t kMonitorId = 0x7202;
const char kName[] = "monitor";

// Set in Load, on the main thread, before any other call.
bool g_listPlugins = true;
std::string g_statusFile = "status.xml";

void ReadSettings() {
  char path[512], key[32], value[128];
  if (KorvidSettingsPath(path, sizeof path, kName) != 0) return;
  FILE* file = fopen(path, "r");
  if (file == nullptr) return;
  int line = 0, got;
  while ((got = KorvidSettingsNext(file, &line, key, sizeof key, value, sizeof value)) != 0) {
    const std::string k = got > 0 ? key : "", v = got > 0 ? value : "";
    if (k == "plugins" && (v == "yes" || v == "no")) {
      g_listPlugins = v == "yes";
    } else if (k == "status" && !v.empty() && v.find('/') == std::string::npos && v != "." &&
               v != "..") {
      g_statusFile = v;
    } else {
      KorvidLog(LOG_WARNING, kName, "%s line %d: not used", path, line);
    }
  }
  fclose(file);
}

// The start tags named `name` in a document of the core, in order.
std::vector<std::string> Elements(const std::string& document, const std::string& name) {
  std::vector<std::string> tags;
  const std::string open = "<" + name + " ";
  for (size_t at = document.find(open); at != std::string::npos; at = document.find(open, at + 1)) {
    const size_t end = document.find('>', at);
    if (end == std::string::npos) break;
    tags.push_back(document.substr(at, end - at));
  }
  return tags;
}

// The attributes of a start tag: the core's documents quote every value in
// double quotes and write quotes inside a value as "&quot;".
std::map<std::string, std::string> Attributes(const std::string& tag) {
  std::map<std::string, std::string> attributes;
  for (size_t at = tag.find(' '); at != std::string::npos;) {
    const size_t equals = tag.find("=\"", at);
    if (equals == std::string::npos) break;
    const size_t end = tag.find('"', equals + 2);
    if (end == std::string::npos) break;
    attributes[tag.substr(at + 1, equals - at - 1)] = tag.substr(equals + 2, end - equals - 2);
    at = tag.find(' ', end);
  }
  return attributes;
}

std::string Attribute(const std::string& document, const char* element, const char* name) {
  const std::vector<std::string> tags = Elements(document, element);
  return tags.empty() ? "" : Attributes(tags.front())[name];
}

void KeepStatus(const std::string& document) {
  char folder[512];
  if (KorvidStatePath(folder, sizeof folder, kName) != 0 ||
      (mkdir(folder, 0750) != 0 && errno != EEXIST)) {
    KorvidLog(LOG_ERR, kName, "cannot make the folder %s: %s", folder, strerror(errno));
    return;
  }
  const std::string path = std::string(folder) + "/" + g_statusFile;
  std::ofstream file(path, std::ios::trunc);
  file << document << "\n";
  if (!file.flush()) KorvidLog(LOG_ERR, kName, "cannot write %s", path.c_str());
}

void Status(const std::string& document) {
  std::vector<std::string> plugins = Elements(document, "Plugin");
  if (!plugins.empty()) plugins.erase(plugins.begin());  // the core's own
  KorvidLog(LOG_INFO, kName, "core %s with %zu plugins",
            Attribute(document, "Module", "Version").c_str(), plugins.size());
  for (const std::string& tag : plugins) {
    if (!g_listPlugins) break;
    std::map<std::string, std::string> a = Attributes(tag);
    // ID is the identifier as a signed 32-bit number. (strtoll: no
    // exception may leave an entry point.)
    const uint32_t id = static_cast<uint32_t>(strtoll(a["ID"].c_str(), nullptr, 10));
    KorvidLog(LOG_INFO, kName,
              "plugin %s: identifier 0x%08x, Open returned %s, Load %s ms, Open %s ms",
              a["Filename"].c_str(), id, a["OpenCode"].c_str(), a["LoadTime"].c_str(),
              a["OpenTime"].c_str());
  }
  KeepStatus(document);
}

bool StartsWith(const std::string& text, const char* head) {
  return text.compare(0, strlen(head), head) == 0;
}

}  // namespace

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  (void)params;  // it posts nothing
  ReadSettings();
  info->pluginId = kMonitorId;
  // The throttling notice and the text messages are queued events; the
  // status and settings documents come to IOCTL whatever the masks say.
  KorvidSubscribeQueued(info, KORVID_CLASS_04, KORVID_CODE_XML);
  KorvidSubscribeQueued(info, KORVID_CLASS_40, KORVID_CODE_TEXT);
  info->writeFlag = 1;
  return 0;
}

KORVID_EXPORT int IOCTL(IoctlRequest* request, IoctlReply* reply) {
  reply->keep = 0;
  if (request->kind != KORVID_IOCTL_ROUTE_OTHERS || request->buffer.data == nullptr) return 0;
  const std::string document(static_cast<const char*>(request->buffer.data),
                             request->buffer.length);
  if (StartsWith(document, "<?xml ?><Qorb Delta=\"0\"><Modules>")) {
    Status(document);
  } else if (StartsWith(document, "<?xml ?><Qorb Delta=\"0\"><Memory ")) {
    KorvidLog(LOG_INFO, kName, "memory watched: %s",
              Attribute(document, "Memory", "Throttling") == "1" ? "yes" : "no");
  }
  return 0;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  reply->keep = 0;
  if (request->source != KORVID_CORE_ID || request->payload == nullptr) return 0;
  const std::string text(static_cast<const char*>(request->payload), request->length);
  if (request->code == KORVID_CODE_XML && (request->flags & KORVID_CLASS_04) != 0 &&
      StartsWith(text, "<?xml ?><Qorb><Memory ")) {
    KorvidLog(LOG_INFO, kName, "video throttled: %s (time %s)",
              Attribute(text, "Memory", "Throttling") == "1" ? "yes" : "no",
              Attribute(text, "Memory", "Time").c_str());
  } else if (request->code == KORVID_CODE_TEXT && (request->flags & KORVID_CLASS_40) != 0) {
    KorvidLog(LOG_INFO, kName, "the core says: %s", text.c_str());
  }
  return 0;
}
