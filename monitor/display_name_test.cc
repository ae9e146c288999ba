/*
 * Runs raw file-name bytes through DisplayName and compares the result, as UTF-8 bytes, with the
 * exact text expected.
 */
#include "monitor/display_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Shown(const std::string& raw) {
  const wxString shown = DisplayName(raw);
  // utf8_str keeps the compared bytes independent of the locale.
  const wxScopedCharBuffer bytes = shown.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

TEST(DisplayName, ShowsXmlCharactersAsTheyAreAndEscapesTheRest) {
  // One disallowed character puts the whole name in escaped form: in the row with both U+FFFF and
  // a backslash, U+FFFF becomes \xEF\xBF\xBF, the valid C3 A9 stays as it is, and the backslash is
  // doubled.
  struct Case {
    std::string raw, shown;
  } cases[] = {
      {"plain.so", "plain.so"},
      {"caf\xC3\xA9.so", "caf\xC3\xA9.so"},
      {"\xEF\xBF\xBD.so", "\xEF\xBF\xBD.so"},          // U+FFFD, the last allowed below U+10000
      {"\xF0\x9F\x8E\xA5.so", "\xF0\x9F\x8E\xA5.so"},  // beyond U+FFFF
      {"\xEF\xBF\xBE.so", "\\xEF\\xBF\\xBE.so"},       // U+FFFE: valid UTF-8, no XML character
      {"\xEF\xBF\xBF.so", "\\xEF\\xBF\\xBF.so"},       // U+FFFF
      {"a\xEF\xBF\xBF\xC3\xA9\\.so", "a\\xEF\\xBF\\xBF\xC3\xA9\\\\.so"},
      {"bad\xFF.so", "bad\\xFF.so"},
      {"\xED\xA0\x80.so", "\\xED\\xA0\\x80.so"},  // a surrogate
      {"tab\t.so", "tab\\x09.so"},
      {"del\x7F.so", "del\\x7F.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(Shown(c.raw), c.shown);
  }
}

}  // namespace
