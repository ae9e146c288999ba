/*
 * Turns finished inspections into the text report and the JSON document. The text side appends to
 * a single string as it walks down from set to plugin to subscription lines. The JSON side builds
 * from the inside out: its helpers return finished JSON text, which Obj and Arr nest as it is, so
 * a plain string has to pass through Str exactly once. Both sides use the entries of loadOrder and
 * closeOrder as positions in the set's plugin list, so these must be valid there. No state is kept
 * between calls.
 */
#include "sdk/inspect/report_format.h"

#include <stdio.h>

#include "sdk/inspect/plugin_file.h"
#include "sdk/inspect/subscriptions.h"

namespace korvid {
namespace {

// `digits` is a minimum width filled with zeros, not a limit: Hex(1, 3) gives 0x001, and a value
// that needs more digits is printed whole. The longest result, 0x and eight digits, fits the
// buffer.
std::string Hex(uint32_t value, int digits = 8) {
  char text[16];
  snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

// The separator is left out while the text is still empty, so empty items at the front leave no
// trace: "" and "a" give "a".
std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// ---- Text --------------------------------------------------------------------

// Classes with the same mask share their lines; those with mask 0 share one
// line, the last.
void TextSubscriptions(const InspectReport& r, std::string* out) {
  const bool write = TakesWrite(r), read = TakesRead(r);
  // Marks the classes already covered by an earlier line. With masks A, B, A the first pass takes
  // classes 0 and 2, the second class 1, and the third is skipped.
  bool done[KORVID_CLASS_COUNT] = {};
  std::string zero;
  for (int i = 0; i < KORVID_CLASS_COUNT; ++i) {
    if (done[i]) continue;
    const uint32_t mask = r.info.masks[i];
    std::vector<std::string> classes;
    for (int k = i; k < KORVID_CLASS_COUNT; ++k) {
      if (r.info.masks[k] != mask) continue;
      done[k] = true;
      classes.push_back(Hex(KorvidClassBit(k), 3));
    }
    const std::string head = "  class" + std::string(classes.size() > 1 ? "es " : " ") +
                             Join(classes, " ") + ", mask " +
                             (mask == 0 ? std::string("0") : Hex(mask));
    // The inner loop has gathered every class with mask 0 by now, so this branch runs at most once
    // and a plain assignment loses nothing. The line is held back and added after the loop.
    if (mask == 0) {
      zero = head + ": queued, " + DescribeCodes(0, Path::kQueued) + "; broadcast, " +
             DescribeCodes(0, Path::kBroadcast) + "\n";
      continue;
    }
    *out += head + ":\n    queued, by Write: " + DescribeCodes(mask, Path::kQueued) +
            (write ? "" : " (but it takes no Write deliveries)") + "\n";
    *out += "    broadcast, by Read: " + DescribeCodes(mask, Path::kBroadcast) +
            (read ? "" : " (but it takes no Read calls)") + "\n";
  }
  *out += zero;
}

// The identifier, flags and masks are printed only if Load was called; for other plugins the
// report goes straight from the exports to the findings.
void TextPlugin(const InspectReport& r, std::string* out) {
  *out += "plugin " + r.path + ": " +
          (r.status == kInspectAccepted ? std::string("accepted") : "refused: " + r.reason) + "\n";
  if (!r.exported.empty() || !r.missing.empty()) {
    *out += "  exports: " + (r.exported.empty() ? "none" : Join(r.exported, " ")) +
            (r.missing.empty() ? "" : " (not exported: " + Join(r.missing, " ") + ")") + "\n";
  }
  if (r.loadCalled) {
    const PluginInfo& info = r.info;
    // Shared by the three formatted lines below. snprintf cuts a line that is too long instead of
    // overrunning the buffer, but the cut would take the newline with it, so keep the size ahead
    // of the formats.
    char line[200];
    // The same 32 bits are shown unsigned in hex and signed in decimal: 0xfffffffe is also -2.
    snprintf(line, sizeof line, "  identifier: %s (%d in the status document)\n",
             Hex(info.pluginId).c_str(), static_cast<int32_t>(info.pluginId));
    *out += line;
    snprintf(line, sizeof line, "  load: returned %d, load error %d, %.3f ms, %zu posts\n",
             r.loadReturn, info.loadError, r.loadMillis, r.postsDuringLoad);
    *out += line;
    snprintf(line, sizeof line, "  flags: Read %s, Write %s, post-load call %s\n",
             YesNo(info.readFlag), YesNo(info.writeFlag), YesNo(info.postLoadCall));
    *out += line;
    *out += "  close key: " + Hex(KorvidCloseKey(&info)) + "\n";
    TextSubscriptions(r, out);
  }
  for (const Finding& f : r.warnings) *out += "  warning: " + f.text + "\n";
  for (const Finding& f : r.notes) *out += "  note: " + f.text + "\n";
}

void TextSet(const Inspection& set, std::string* out) {
  if (!set.folder.empty()) {
    *out += "folder " + set.folder +
            (set.folderError.empty() ? "" : ": cannot be listed: " + set.folderError) + "\n";
    for (const Finding& f : set.folderWarnings) *out += "  warning: " + f.text + "\n";
    for (const auto& entry : set.ignored) {
      *out += "  passed over: " + entry.name + ": " + entry.reason + "\n";
    }
    if (set.folderError.empty() && set.plugins.empty()) *out += "  no plugins\n";
  }
  for (const InspectReport& r : set.plugins) TextPlugin(r, out);
  // Orders and a summary say nothing about a single plugin named without a folder, so they are
  // left out there. A folder gets them even when it holds one plugin or none.
  if (set.folder.empty() && set.plugins.size() < 2) return;

  std::vector<std::string> names;
  for (size_t i : set.loadOrder) names.push_back(set.plugins[i].name);
  *out += "load and open order: " + (names.empty() ? "none" : Join(names, ", ")) + "\n";
  names.clear();
  bool ties = false;
  for (size_t n = 0; n < set.closeOrder.size(); ++n) {
    const uint32_t key = KorvidCloseKey(&set.plugins[set.closeOrder[n]].info);
    // Only neighbours are compared, so finding a tie relies on closeOrder placing equal keys side
    // by side.
    if (n > 0 && KorvidCloseKey(&set.plugins[set.closeOrder[n - 1]].info) == key) ties = true;
    names.push_back(set.plugins[set.closeOrder[n]].name + " (" + Hex(key) + ")");
  }
  *out += "close and unload order: " + (names.empty() ? "none" : Join(names, ", ")) + "\n";
  if (ties) *out += "  plugins with equal close keys are closed in either order\n";
  // The refused count is the rest of the plugins, so loadOrder must hold each accepted plugin
  // exactly once; a surplus entry could make the unsigned subtraction wrap.
  size_t accepted = set.loadOrder.size();
  *out += "summary: " + std::to_string(accepted) + " accepted, " +
          std::to_string(set.plugins.size() - accepted) + " refused\n";
}

// ---- JSON --------------------------------------------------------------------

// A JSON string. Bytes that are not valid UTF-8 (a file name may hold any)
// become U+FFFD, so the document stays valid.
std::string Str(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // taken for control characters below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The length of a well-formed sequence starting here, or 0.
      size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      // The room left is checked before the following bytes are read, so a sequence cut off by the
      // end of the text counts as malformed.
      if (length != 0 && i + length <= text.size()) {
        for (size_t k = 1; k < length; ++k) {
          // Following bytes must have the bit form 10xxxxxx. Setting the length to 0 also ends the
          // loop, since k is then no longer below it.
          if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 0;
        }
      } else {
        length = 0;
      }
      // Only the one byte is replaced and the scan goes on with the next, so readable text after a
      // stray byte survives: 0xC3 followed by "a" gives U+FFFD and then "a".
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
    }
  }
  return out + "\"";
}

std::string Bool(bool value) { return value ? "true" : "false"; }
// Masks, codes and identifiers go out unsigned: an identifier of 0xfffffffe is 4294967294 here,
// without the signed form that the text report adds.
std::string Num(uint64_t value) { return std::to_string(value); }
std::string Int(int64_t value) { return std::to_string(value); }

// Keys are quoted here, but values must already be JSON. The opening brace is the first character,
// so a size above 1 means that a member has been written and a comma is due. Members keep the
// order given, and repeated keys are not noticed.
std::string Obj(const std::vector<std::pair<const char*, std::string>>& members) {
  std::string out = "{";
  for (const auto& m : members) out += (out.size() > 1 ? "," : "") + Str(m.first) + ":" + m.second;
  return out + "}";
}

// Items must be finished JSON. Even an empty string has its two quotes by then, so Join never
// meets an empty item and drops no comma.
std::string Arr(const std::vector<std::string>& items) { return "[" + Join(items, ",") + "]"; }

std::string Strings(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& item : items) quoted.push_back(Str(item));
  return Arr(quoted);
}

std::string Findings(const std::vector<Finding>& findings) {
  std::vector<std::string> items;
  items.reserve(findings.size());
  for (const Finding& f : findings) {
    items.push_back(Obj({{"id", Str(f.id)}, {"text", Str(f.text)}}));
  }
  return Arr(items);
}

// Gives the admitted bits as a number for programs and in words for people. By the rule in
// subscriptions.h, mask 0 has codeBits 2147483648 when queued, as code bit 31 is always admitted,
// and 0 when broadcast.
std::string JsonPath(uint32_t mask, Path path) {
  return Obj({{"codeBits", Num(CodeBits(mask, path))}, {"codes", Str(DescribeCodes(mask, path))}});
}

// Members that do not apply are absent, not null: loaderText when it is empty, everything from
// load to classes when Load was not called, and probe when no probe was made. A reader has to test
// for them.
std::string JsonPlugin(const InspectReport& r) {
  std::vector<std::pair<const char*, std::string>> m = {
      {"file", Str(r.path)},
      {"name", Str(r.name)},
      {"accepted", Bool(r.status == kInspectAccepted)},
      {"status", Int(r.status)},
      {"reason", Str(r.reason)},
      {"build", Str(r.build)},
      {"exports", Strings(r.exported)},
      {"missing", Strings(r.missing)},
  };
  if (!r.loaderText.empty()) m.push_back({"loaderText", Str(r.loaderText)});
  if (r.loadCalled) {
    const PluginInfo& info = r.info;
    char millis[32];
    // Goes into the object without Str and is therefore a JSON number: 12.5 is written as 12.500.
    snprintf(millis, sizeof millis, "%.3f", r.loadMillis);
    m.push_back({"load", Obj({{"returned", Int(r.loadReturn)},
                              {"loadError", Int(info.loadError)},
                              {"millis", millis},
                              {"posts", Num(r.postsDuringLoad)}})});
    m.push_back({"identifier", Num(info.pluginId)});
    m.push_back({"closeKey", Num(KorvidCloseKey(&info))});
    m.push_back({"flags", Obj({{"read", Bool(info.readFlag)},
                               {"write", Bool(info.writeFlag)},
                               {"postLoadCall", Bool(info.postLoadCall)}})});
    m.push_back({"takesRead", Bool(TakesRead(r))});
    m.push_back({"takesWrite", Bool(TakesWrite(r))});
    std::vector<std::string> classes;
    // Each class gets its own entry, also when masks are equal or 0; the grouping of the text
    // report is not repeated here.
    for (int i = 0; i < KORVID_CLASS_COUNT; ++i) {
      const uint32_t mask = info.masks[i];
      classes.push_back(Obj({{"class", Num(KorvidClassBit(i))},
                             {"mask", Num(mask)},
                             {"queued", JsonPath(mask, Path::kQueued)},
                             {"broadcast", JsonPath(mask, Path::kBroadcast)}}));
    }
    m.push_back({"classes", Arr(classes)});
    if (r.probed) {
      std::vector<std::string> posts;
      // The posts of both calls form one flat list, and `call` tells them apart.
      for (const ProbedPost& p : r.probe.posts) {
        posts.push_back(Obj({{"call", Int(p.call)},
                             {"source", Num(p.source)},
                             {"flags", Num(p.flags)},
                             {"code", Num(p.code)},
                             {"handle", Num(p.handle)},
                             {"payload", Bool(p.payload != 0)}}));
      }
      m.push_back(
          {"probe", Obj({{"returned", Arr({Bool(r.probe.returned[0]), Bool(r.probe.returned[1])})},
                         {"overlapped", Bool(r.probe.overlapped)},
                         {"signal", Int(r.probe.signal)},
                         {"posts", Arr(posts)}})});
    }
  }
  m.push_back({"extraExports", Strings(r.extraExports)});
  m.push_back({"libraryExports", Strings(r.libraryExports)});
  m.push_back({"warnings", Findings(r.warnings)});
  m.push_back({"notes", Findings(r.notes)});
  return Obj(m);
}

std::string JsonSet(const Inspection& set) {
  std::vector<std::string> plugins, ignored, load, close;
  for (const InspectReport& r : set.plugins) plugins.push_back(JsonPlugin(r));
  for (const auto& entry : set.ignored) {
    ignored.push_back(Obj({{"name", Str(entry.name)}, {"reason", Str(entry.reason)}}));
  }
  for (size_t i : set.loadOrder) load.push_back(Str(set.plugins[i].name));
  for (size_t i : set.closeOrder) close.push_back(Str(set.plugins[i].name));
  // A set without a folder has null here, while folderError is a string in either case, empty when
  // there was no error.
  return Obj({{"folder", set.folder.empty() ? "null" : Str(set.folder)},
              {"folderError", Str(set.folderError)},
              {"warnings", Findings(set.folderWarnings)},
              {"ignored", Arr(ignored)},
              {"plugins", Arr(plugins)},
              {"loadOrder", Arr(load)},
              {"closeOrder", Arr(close)},
              {"status", Int(set.status)}});
}

}  // namespace

std::string FormatText(const std::vector<Inspection>& sets) {
  std::string out;
  for (const Inspection& set : sets) TextSet(set, &out);
  return out;
}

// With no sets this is still a whole document with an empty sets array, where FormatText returns
// an empty string.
std::string FormatJson(const std::vector<Inspection>& sets, const RunSummary& run) {
  std::vector<std::string> items;
  items.reserve(sets.size());
  for (const Inspection& set : sets) items.push_back(JsonSet(set));
  char interface[16];
  // Sent as a string, so that an interface 1.10 stays distinct from 1.1.
  snprintf(interface, sizeof interface, "%d.%d", KORVID_INTERFACE_MAJOR, KORVID_INTERFACE_MINOR);
  return Obj({{"version", Str(run.version)},
              {"interface", Str(interface)},
              {"build", Str(OwnBuild())},
              {"asRoot", Bool(run.asRoot)},
              {"status", Int(run.status)},
              {"sets", Arr(items)}}) +
         "\n";
}

}  // namespace korvid
