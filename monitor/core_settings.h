// core.xml: the one persisted setting of the core, whether memory is watched
// for throttling. Core::LoadThrottlingSetting and Core::SaveThrottlingSetting
// (core/core.h) are defined beside these helpers, in core_settings.cc.
//
// Read: the first element of the document, whatever its name; its first child
// element `Memory`; that element's attribute `Throttling`, read as a decimal
// integer with leading white space allowed and trailing text ignored. 0 turns
// watching off; any other integer turns it on; anything else (no file, a file
// that is not a small regular file, a document that does not parse, a missing
// element or attribute, a value that is no integer) leaves the default, on.
//
// Written: always in the fixed form, whatever was read:
//   <?xml ?>
//   <Qorb Delta="0">
//       <Memory ID="-2147483648" Throttling="1" />
//   </Qorb>
// with Throttling="0" when watching is off.
#ifndef KORVID_MONITOR_CORE_SETTINGS_H_
#define KORVID_MONITOR_CORE_SETTINGS_H_

#include <string>

class TiXmlDocument;

// Relative: the file lies in the working directory, the executable's.
constexpr char kSettingsFileName[] = "core.xml";

// The setting that the file bytes give: true = watch memory. Takes any bytes;
// more than kSettingsFileMaxBytes (monitor/settings_file.h) give the default.
bool ParseThrottlingSetting(const std::string& bytes);

// The settings document, as written to core.xml and posted to the plugins.
void BuildSettingsDocument(bool enabled, TiXmlDocument* document);

#endif  // KORVID_MONITOR_CORE_SETTINGS_H_
