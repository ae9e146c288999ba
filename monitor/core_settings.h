// core.xml: the one persisted setting of the core, whether memory is watched
// for throttling. Core::LoadThrottlingSetting and Core::SaveThrottlingSetting
// (core/core.h) are defined beside these helpers, in core_settings.cc.
//
// Read: the first element of the document, whatever its name; its first child
// element `Memory`; that element's attribute `Throttling`, read as a decimal
// integer with leading white space allowed and trailing text ignored. 0 turns
// watching off; any other integer turns it on; anything else leaves the
// default, on: no file; a file that is not a regular file of at most 1 MiB;
// a document that does not parse, or that nests elements deeper than the
// parser can take on the reading thread's stack; a missing element or
// attribute; a value that is no integer.
//
// Written: always in the fixed form, whatever was read:
//   <?xml ?>
//   <Qorb Delta="0">
//       <Memory ID="-2147483648" Throttling="1" />
//   </Qorb>
// with Throttling="0" when watching is off. A core.xml that is a symbolic
// link is rewritten where the link leads (monitor/settings_file.h).
//
// A file that is there but gives no setting is reported in one warning that
// names the file and what is wrong with it, and its bytes are first kept as
// core.xml.bad beside the file that is rewritten.
#ifndef KORVID_MONITOR_CORE_SETTINGS_H_
#define KORVID_MONITOR_CORE_SETTINGS_H_

#include <stddef.h>

#include <string>

class TiXmlDocument;

// Relative: the file lies in the working directory, the executable's.
constexpr char kSettingsFileName[] = "core.xml";

// What the bytes of a settings file give.
struct ThrottlingSetting {
  bool watch = true;
  // Empty when the document gives the setting; otherwise what is wrong with
  // it (a TinyXML error with its row, a missing element, ...), for the log.
  std::string problem;
};

// The setting that the file bytes give. Takes any bytes, parsed up to the
// first NUL as TinyXML's LoadFile parses a file. Documents that nest elements
// deeper than maxDepth are not parsed; the second form allows what
// XmlParserDepthLimit() (monitor/xml_nesting.h) gives on the calling thread.
ThrottlingSetting ParseThrottlingSetting(const std::string& bytes, size_t maxDepth);
ThrottlingSetting ParseThrottlingSetting(const std::string& bytes);

// The settings document, as written to core.xml and posted to the plugins.
void BuildSettingsDocument(bool enabled, TiXmlDocument* document);

#endif  // KORVID_MONITOR_CORE_SETTINGS_H_
