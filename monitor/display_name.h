// How the core shows bytes from the file system (a file name, the dynamic
// loader's text about one) in its table, the status document and the log.
#ifndef KORVID_MONITOR_DISPLAY_NAME_H_
#define KORVID_MONITOR_DISPLAY_NAME_H_

#include <string>

#include <wx/string.h>

// Valid UTF-8 without control characters whose every code point is a
// character of XML 1.0 (so neither U+FFFE nor U+FFFF) is shown as it is.
// Anything else is shown with each control character, each byte that is not
// part of valid UTF-8 and each byte of a code point that XML does not allow
// written as \xNN, and each backslash doubled, so that the bytes can be told
// back and every name prints as well-formed XML.
wxString DisplayName(const std::string& raw);

#endif  // KORVID_MONITOR_DISPLAY_NAME_H_
