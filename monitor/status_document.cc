// The open pass, the status document, and the posting of the core's XML
// messages.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include <tinyxml.h>
#include <wx/datetime.h>

#include "core/core.h"
#include "core/core_version.h"
#include "monitor/display_name.h"
#include "core/plugin_call_mark.h"

namespace {

int64_t NowMillis() { return wxDateTime::UNow().GetValue().GetValue(); }

// TinyXML prints integers with "%d": identifiers with the top bit set and
// durations past 2^31 ms come out negative, as the readers expect.
int AsSigned32(uint64_t value) { return static_cast<int>(static_cast<int32_t>(value)); }

// The buffer is kept in a local because data() points into it, and the length is passed along so
// that an embedded NUL does not cut the string short.
std::string Utf8(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

}  // namespace

// Rows without a library or without an Open entry are skipped and keep the openResult and
// openDuration they had. PublishStatusDocument reads both fields, so this pass has to run first
// for the document to show its outcome. A failing Open is only recorded; the loop goes on to the
// next row.
void Core::OpenPlugins() {
  for (PluginEntry* row : Plugins()) {
    if (!row->library || row->Open == nullptr) continue;
    // Request and reply are zeroed anew for each row, so nothing one plugin wrote into them
    // reaches the next.
    OpenRequest request;
    memset(&request, 0, sizeof request);
    request.size = sizeof(OpenRequest);
    request.version = KORVID_RECORD_VERSION;
    OpenReply reply;
    memset(&reply, 0, sizeof reply);
    reply.size = sizeof(OpenReply);
    reply.version = KORVID_RECORD_VERSION;
    const int64_t before = NowMillis();
    const int result = CallMarked(row->Open, "Open", &request, &reply);
    const int64_t after = NowMillis();
    row->openResult = result;
    row->openDuration = after - before;
  }
}

void Core::PublishStatusDocument() {
  const int coreId = AsSigned32(KORVID_CORE_ID);

  TiXmlElement corePlugin("Plugin");
  // Shown like the plugins' names, which the loader made with DisplayName.
  const wxCharBuffer coreName = ExecutableName().GetFullName().fn_str();
  corePlugin.SetAttribute("Filename",
                          Utf8(DisplayName(std::string(coreName.data(), coreName.length()))));
  corePlugin.SetAttribute("Opened", 1);
  corePlugin.SetAttribute("OpenCode", 0);
  corePlugin.SetAttribute("ID", coreId);

  TiXmlElement module("Module");
  module.SetAttribute("Name", "Core");
  module.SetAttribute("Version", CoreVersionText());
  module.SetAttribute("ID", coreId);
  module.InsertEndChild(corePlugin);

  TiXmlElement modules("Modules");
  modules.InsertEndChild(module);

  TiXmlElement root("Qorb");
  root.SetAttribute("Delta", 0);
  root.InsertEndChild(modules);

  TiXmlDocument document;
  document.InsertEndChild(TiXmlDeclaration("", "", ""));
  document.InsertEndChild(root);

  // InsertEndChild copied the subtree; the plugin rows go into the copy.
  TiXmlElement* listed =
      document.FirstChildElement("Qorb")->FirstChildElement("Modules")->FirstChildElement("Module");
  for (PluginEntry* row : Plugins()) {
    TiXmlElement plugin("Plugin");
    plugin.SetAttribute("Filename", Utf8(row->fileName));
    plugin.SetAttribute("Opened", 1);
    plugin.SetAttribute("OpenCode", row->openResult);
    plugin.SetAttribute("LoadTime", AsSigned32(static_cast<uint64_t>(row->loadDuration)));
    plugin.SetAttribute("OpenTime", AsSigned32(static_cast<uint64_t>(row->openDuration)));
    plugin.SetAttribute("ID", AsSigned32(row->info.pluginId));
    listed->InsertEndChild(plugin);
  }
  PostDocument(document, KORVID_ROUTE_OTHERS);
}

void Core::PostDocument(const TiXmlDocument& document, uint32_t flags) {
  // The core ignores the results of its own posts; a document it had no
  // memory to print is not posted.
  std::string text;
  try {
    text << document;
  } catch (const std::bad_alloc&) {
    return;
  }
  EventRecord event;
  memset(&event, 0, sizeof event);
  event.size = sizeof(EventRecord);
  event.version = KORVID_RECORD_VERSION;
  event.length = static_cast<uint32_t>(text.size());
  event.payload = text.empty() ? nullptr : &text[0];
  event.source = KORVID_CORE_ID;
  event.flags = flags;
  event.code = KORVID_CODE_XML;
  EventReply reply = {sizeof(EventReply), KORVID_RECORD_VERSION, KORVID_POST_OK};
  PostEvent(&event, &reply);
}
