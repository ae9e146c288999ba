#include "monitor/core_settings.h"

#include <stdio.h>
#include <stdlib.h>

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

// The setting is read on the main thread, in the start; should it be read
// on another, a plain wxLogWarning would wait there for the main thread to
// flush it.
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
  const XmlShape shape = XmlScan(text.c_str(), maxDepth, kXmlMostAttributes);
  if (shape.depth > maxDepth) {
    setting.problem = "elements nested deeper than " + std::to_string(maxDepth) +
                      " levels, more than the parser can take here";
    return setting;
  }
  if (shape.attributes > kXmlMostAttributes) {
    setting.problem = "an element with more than " + std::to_string(kXmlMostAttributes) +
                      " attributes, more than the parser can take in time";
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

std::string SettingsFileBytes(bool enabled) {
  TiXmlDocument document;
  BuildSettingsDocument(enabled, &document);
  // SaveFile's own printing, into memory.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&buffer, &size);
  std::string bytes;
  if (memory != nullptr) {
    const bool printed = document.SaveFile(memory);
    if (fclose(memory) == 0 && printed) bytes.assign(buffer, size);
  }
  free(buffer);
  return bytes;
}

bool Core::LoadThrottlingSetting() {
  SettingsFile file(kSettingsFileName);
  const wxString shown(file.Path().c_str(), *wxConvFileName);
  if (!file.Found()) {
    // A path that must not be followed is neither read nor written; the
    // operator put the link or the folder there for a reason, so it is said.
    Warn(wxString::Format(wxT("settings file %s is neither read nor written: %s"), shown,
                          wxString(file.Refusal().c_str(), *wxConvFileName)));
    return true;
  }
  // The file is read by hand rather than with TiXmlDocument::LoadFile, which
  // aborts the process on a directory and blocks on a FIFO.
  std::string bytes, problem;
  ThrottlingSetting setting;
  if (file.Read(&bytes, &problem)) {
    setting = ParseThrottlingSetting(bytes);
  } else {
    setting.problem = problem;
  }
  // Only the settings file itself is ever written: a link that leads to a
  // file of another name (core.xml -> /etc/passwd) is read, never written.
  const bool ours = file.Name() == kSettingsFileName;
  // What the operator wrote is kept before the rewrite replaces it.
  std::string kept;
  if (ours) {
    if (!setting.problem.empty()) (void)file.KeepAsBad(&kept);
    // A failed write is not reported: the old file stays as it was, and the
    // setting applies and is published all the same.
    const std::string fixed = SettingsFileBytes(setting.watch);
    if (!fixed.empty()) (void)file.Write(fixed);
  }
  if (!setting.problem.empty()) {
    wxString text = wxString::Format(wxT("settings file %s: %s; memory is watched (the default)"),
                                     shown, wxString(setting.problem));
    if (!kept.empty()) {
      text += wxT("; the old file is kept as ") + wxString(kept.c_str(), *wxConvFileName);
    }
    if (!ours)
      text += wxString::Format(wxT("; it is not rewritten, not being named %s"), kSettingsFileName);
    Warn(text);
  }
  return setting.watch;
}

void Core::PostSettingsDocument(bool enabled) {
  TiXmlDocument settings;
  BuildSettingsDocument(enabled, &settings);
  PostDocument(settings, KORVID_ROUTE_OTHERS);
}
