#include "monitor/core_settings.h"

#include <tinyxml.h>

#include "core/core.h"
#include "core/plugin_interface.h"
#include "monitor/settings_file.h"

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

}  // namespace

bool ParseThrottlingSetting(const std::string& bytes) {
  if (bytes.size() > kSettingsFileMaxBytes) return true;
  TiXmlDocument document;
  // As TinyXML's LoadFile parses what it read: the bytes up to the first NUL.
  document.Parse(bytes.c_str());
  if (document.Error()) return true;
  const TiXmlElement* root = document.FirstChildElement();
  if (root == nullptr) return true;
  const TiXmlElement* memory = root->FirstChildElement("Memory");
  if (memory == nullptr) return true;
  const char* value = memory->Attribute("Throttling");
  bool nonZero = true;
  if (value == nullptr || !ReadsAsInteger(value, &nonZero)) return true;
  return nonZero;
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
  // The file is read by hand rather than with TiXmlDocument::LoadFile, which
  // aborts the process on a directory and blocks on a FIFO.
  std::string bytes;
  const bool enabled =
      ReadSettingsFile(kSettingsFileName, &bytes) ? ParseThrottlingSetting(bytes) : true;
  SaveThrottlingSetting(enabled);
  return enabled;
}

void Core::SaveThrottlingSetting(bool enabled) {
  TiXmlDocument settings;
  BuildSettingsDocument(enabled, &settings);
  // A failed write is not reported: the old file stays as it was, and the
  // setting applies and is published all the same.
  (void)ReplaceWithDocument(kSettingsFileName, settings);
  PostDocument(settings, KORVID_ROUTE_OTHERS);
}
