// core.xml: the one persisted setting of the core, whether memory is watched
// for throttling. Core::LoadThrottlingSetting and Core::PostSettingsDocument
// (core/core.h) are defined beside these helpers, in core_settings.cc.
//
// Read once per start, on the main thread during Core::Start (so that what
// is wrong with the file is logged before the core reports its start): the
// first element of the document, whatever its name; its first child element
// `Memory`; that element's attribute `Throttling`, read as a decimal integer
// with leading white space allowed and trailing text ignored. 0 turns
// watching off; any other integer turns it on; anything else leaves the
// default, on: no file; a file that is not a regular file of at most 1 MiB;
// a document that does not parse, that nests elements deeper than the
// parser can take on the reading thread's stack, or that has an element with
// more than kXmlMostAttributes attributes (monitor/xml_nesting.h); a missing
// element or attribute; a value that is no integer.
//
// Written in the fixed form, whatever was read, and only when the file's
// bytes differ from it:
//   <?xml ?>
//   <Qorb Delta="0">
//       <Memory ID="-2147483648" Throttling="1" />
//   </Qorb>
// with Throttling="0" when watching is off. The file is found, read and
// written as monitor/settings_file.h says: through trusted folders and links
// only, keeping its owner, group and mode. Only a file named core.xml is
// written: a link may lead elsewhere for reading, but a file of another name
// at its end is never written (nor kept as .bad).
//
// A file that is there but gives no setting is reported in one warning that
// names the file the operator edits (links resolved) and what is wrong with
// it, and its bytes are first kept as core.xml.bad beside it. The settings
// document is posted to the plugins at every start by the scheduler thread,
// before its first throttling notice, whether or not the file was written.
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

// The bytes of core.xml in the fixed form: TinyXML's file printing of the
// settings document (SaveFile).
std::string SettingsFileBytes(bool enabled);

#endif  // KORVID_MONITOR_CORE_SETTINGS_H_
