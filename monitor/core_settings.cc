#include "monitor/core_settings.h"

#include <unistd.h>

#include <tinyxml.h>
#include <wx/log.h>
#include <wx/string.h>
#include <wx/thread.h>

#include "core/core.h"
#include "core/plugin_interface.h"
#include "events/any_thread_log.h"
#include "monitor/settings_file.h"
#include "monitor/xml_nesting.h"

namespace {

// Reads text the way sscanf's "%d" starts to: white space, an optional sign,
// then at least one digit; what follows is ignored. False when there is no
// digit. Only zero or not-zero matters here, which the digits tell without
// converting, so a value too large for an int still reads as not zero
// (sscanf's conversion of such a value is undefined).
bool ReadsAsInteger(const char* text, bool* nonZero) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  *nonZero = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (*p != '0') *nonZero = true;
  }
  return true;
}

// A piece of the document for a log line: printable ASCII only, cut short.
std::string Shown(const std::string& text) {
  constexpr size_t kMost = 40;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMost; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  if (text.size() > kMost) out += "...";
  return out;
}

// The file's name in the log: absolute, since the working directory is
// implicit (the executable's folder).
wxString Absolute(const std::string& path) {
  std::string full = path;
  if (path.empty() || path[0] != '/') {
    char folder[4096];
    if (getcwd(folder, sizeof folder) != nullptr) full = std::string(folder) + "/" + path;
  }
  return wxString(full.c_str(), *wxConvFileName);
}

// The setting is read on the scheduler thread, where a plain wxLogWarning
// would wait for the main thread to flush it; tests call it on the main one.
void Warn(const wxString& text) {
  if (wxThread::IsMain()) {
    wxLogWarning(wxT("%s"), text);
  } else {
    LogFromAnyThread(wxLOG_Warning, text);
  }
}

}  // namespace

ThrottlingSetting ParseThrottlingSetting(const std::string& bytes, size_t maxDepth) {
  ThrottlingSetting setting;
  if (bytes.size() > kSettingsFileMaxBytes) {
    setting.problem = "larger than 1 MiB";
    return setting;
  }
  // Up to the first NUL, as LoadFile parses what it read; four more NULs for
  // the parser's reads past the end (monitor/xml_nesting.h).
  const std::string text = std::string(bytes.c_str()) + std::string(4, '\0');
  if (XmlNestingDepth(text.c_str(), maxDepth) > maxDepth) {
    setting.problem = "elements nested deeper than " + std::to_string(maxDepth) +
                      " levels, more than the parser can take here";
    return setting;
  }
  TiXmlDocument document;
  document.Parse(text.c_str());
  if (document.Error()) {
    setting.problem = document.ErrorDesc();
    if (document.ErrorRow() > 0) {
      setting.problem += " (row " + std::to_string(document.ErrorRow()) + ", column " +
                         std::to_string(document.ErrorCol()) + ")";
    }
    return setting;
  }
  const TiXmlElement* root = document.FirstChildElement();
  if (root == nullptr) {
    setting.problem = "no element";
    return setting;
  }
  const TiXmlElement* memory = root->FirstChildElement("Memory");
  if (memory == nullptr) {
    setting.problem = "no Memory element in <" + Shown(root->ValueStr()) + ">";
    return setting;
  }
  const char* value = memory->Attribute("Throttling");
  bool nonZero = true;
  if (value == nullptr) {
    setting.problem = "no Throttling attribute in <Memory>";
  } else if (!ReadsAsInteger(value, &nonZero)) {
    setting.problem = "Throttling=\"" + Shown(value) + "\" is not a number";
  } else {
    setting.watch = nonZero;
  }
  return setting;
}

ThrottlingSetting ParseThrottlingSetting(const std::string& bytes) {
  return ParseThrottlingSetting(bytes, XmlParserDepthLimit());
}

void BuildSettingsDocument(bool enabled, TiXmlDocument* document) {
  document->InsertEndChild(TiXmlDeclaration("", "", ""));
  TiXmlElement memory("Memory");
  memory.SetAttribute("ID", static_cast<int>(KORVID_CORE_ID));
  memory.SetAttribute("Throttling", enabled ? 1 : 0);
  TiXmlElement root("Qorb");
  root.SetAttribute("Delta", 0);
  root.InsertEndChild(memory);
  document->InsertEndChild(root);
}

bool Core::LoadThrottlingSetting() {
  // A link that must not be followed is neither read nor written through
  // (SaveThrottlingSetting says so); the setting is then the default.
  std::string target, refusal;
  const bool followed = SettingsFileTarget(kSettingsFileName, &target, &refusal);
  // The file is read by hand rather than with TiXmlDocument::LoadFile, which
  // aborts the process on a directory and blocks on a FIFO.
  std::string bytes, problem;
  ThrottlingSetting setting;
  if (followed && ReadSettingsFile(target, &bytes, &problem)) {
    setting = ParseThrottlingSetting(bytes);
  } else {
    setting.problem = problem;
  }
  // What the operator wrote is kept before the rewrite replaces it.
  std::string kept;
  if (!setting.problem.empty()) (void)KeepAsBad(target, &kept);
  SaveThrottlingSetting(setting.watch);
  if (!setting.problem.empty()) {
    wxString text = wxString::Format(wxT("settings file %s: %s; memory is watched (the default)"),
                                     Absolute(kSettingsFileName), wxString(setting.problem));
    if (!kept.empty()) text += wxT("; the old file is kept as ") + Absolute(kept);
    Warn(text);
  }
  return setting.watch;
}

void Core::SaveThrottlingSetting(bool enabled) {
  TiXmlDocument settings;
  BuildSettingsDocument(enabled, &settings);
  // A failed write is not reported: the old file stays as it was, and the
  // setting applies and is published all the same. A link that must not be
  // followed is reported, since the operator put it there for a reason.
  std::string target, refusal;
  if (SettingsFileTarget(kSettingsFileName, &target, &refusal)) {
    (void)ReplaceWithDocument(target, settings);
  } else {
    Warn(wxString::Format(wxT("settings file %s is neither read nor written: %s"),
                          Absolute(kSettingsFileName), wxString(refusal.c_str(), *wxConvFileName)));
  }
  PostDocument(settings, KORVID_ROUTE_OTHERS);
}
