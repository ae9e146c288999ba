// Helpers shared by the monitor's end-to-end tests: a listening probe, a
// short form of what the core told it, and the fixed core.xml texts.
#ifndef KORVID_TESTS_MONITOR_FIXTURE_H_
#define KORVID_TESTS_MONITOR_FIXTURE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include <tinyxml.h>

#include "core/plugin_interface.h"
#include "tests/support/plugin_sandbox.h"

constexpr char kCoreXmlOn[] =
    "<?xml ?>\n<Qorb Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Qorb>\n";
constexpr char kCoreXmlOff[] =
    "<?xml ?>\n<Qorb Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Qorb>\n";
constexpr char kSettingsPostedOn[] =
    "<?xml ?><Qorb Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" /></Qorb>";
constexpr char kSettingsPostedOff[] =
    "<?xml ?><Qorb Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\" /></Qorb>";

constexpr char kLowText[] = "available system memory is low, throttling video";
constexpr char kOkText[] = "available system memory ok, not throttling video";

// Takes Write deliveries of the core's text messages (class 0x40) and
// throttling notices (class 0x4); every probe gets IOCTL deliveries of the
// documents routed with 0x100 (status and settings).
inline ProbeConfig Listener(uint32_t pluginId) {
  ProbeConfig config = Identity(pluginId);
  config.writeFlag = 1;
  config.masks[2] = 0xFFFFFFFFu;  // class 0x4
  config.masks[6] = 0xFFFFFFFFu;  // class 0x40
  return config;
}

// "text:<text>" for a text message, "notice:<Throttling>:<Time>" for a
// throttling notice, "other" for anything else.
inline std::string Describe(const ProbeCall& call) {
  if (call.entry == PROBE_WRITE && call.code == KORVID_CODE_TEXT) return "text:" + call.payload;
  if (call.entry == PROBE_WRITE && call.code == KORVID_CODE_XML && call.flags == KORVID_CLASS_04) {
    TiXmlDocument document;
    document.Parse(call.payload.c_str());
    const TiXmlElement* root = document.FirstChildElement("Qorb");
    const TiXmlElement* memory = root ? root->FirstChildElement("Memory") : nullptr;
    const char* throttling = memory ? memory->Attribute("Throttling") : nullptr;
    const char* time = memory ? memory->Attribute("Time") : nullptr;
    return std::string("notice:") + (throttling ? throttling : "?") + ":" + (time ? time : "?");
  }
  return "other";
}

inline std::string Notice(int throttling, int64_t time) {
  return "notice:" + std::to_string(throttling) + ":" + std::to_string(time);
}

// The Write deliveries to one probe, described, up to (not including) the
// first text message `marker`; the marker must have arrived.
inline std::vector<std::string> WritesBefore(const PluginSandbox& box, const std::string& plugin,
                                             const std::string& marker) {
  std::vector<std::string> out;
  for (const ProbeCall& call : box.CallsOf(plugin, PROBE_WRITE)) {
    const std::string described = Describe(call);
    if (described == "text:" + marker) return out;
    out.push_back(described);
  }
  out.push_back("(marker missing)");
  return out;
}

inline bool HasWrite(const std::vector<ProbeCall>& calls, const std::string& plugin,
                     const std::string& described) {
  for (const ProbeCall& call : calls) {
    if (call.plugin == plugin && Describe(call) == described) return true;
  }
  return false;
}

// The IOCTL deliveries of documents routed with 0x100 whose payload is exactly `text`.
inline bool HasRoutedDocument(const std::vector<ProbeCall>& calls, const std::string& plugin,
                              const std::string& text) {
  for (const ProbeCall& call : calls) {
    if (call.plugin == plugin && call.entry == PROBE_IOCTL &&
        call.kind == KORVID_IOCTL_ROUTE_OTHERS && call.payload == text) {
      return true;
    }
  }
  return false;
}

#endif  // KORVID_TESTS_MONITOR_FIXTURE_H_
