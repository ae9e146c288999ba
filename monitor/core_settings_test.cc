#include "monitor/core_settings.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>

#include "monitor/settings_file.h"

namespace {

std::string WithValue(const std::string& value) {
  return "<?xml ?>\n<Qorb Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"" + value +
         "\" />\n</Qorb>\n";
}

TEST(ParseThrottlingSetting, ReadsTheValueAsAnInteger) {
  struct Case {
    const char* value;
    bool watch;
  } cases[] = {
      {"0", false},
      {"1", true},
      {"-1", true},
      {"2", true},
      {"yes", true},
      {"", true},
      {"0abc", false},
      {"  0", false},
      {"\t\n 1", true},
      {"+0", false},
      {"-0", false},
      {"000", false},
      {"007", true},
      {"- 1", true},
      {"&#48;", false},                // an entity is decoded first
      {"99999999999999999999", true},  // too large for an int: still not zero
      {"4294967296", true},            // would wrap to 0 in a 32-bit conversion
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("Throttling=\"") + c.value + "\"");
    EXPECT_EQ(ParseThrottlingSetting(WithValue(c.value)), c.watch);
  }
}

TEST(ParseThrottlingSetting, FindsMemoryUnderAnyFirstElement) {
  struct Case {
    const char* text;
    bool watch;
  } cases[] = {
      {"<Settings><Memory Throttling=\"0\"/></Settings>", false},  // another root name
      {"<!-- note --><Qorb><Other/><Memory Throttling=\"0\"/></Qorb>", false},
      {"<Qorb><Memory Throttling=\"0\"/><Memory Throttling=\"1\"/></Qorb>", false},  // first Memory
      {"<Qorb><Memory/><Memory Throttling=\"0\"/></Qorb>", true},  // first Memory has no value
      {"<Qorb><Other><Memory Throttling=\"0\"/></Other></Qorb>", true},  // not a child
      {"<Memory Throttling=\"0\"/>", true},              // Memory as the root is not looked at
      {"<A><Memory Throttling=\"0\"/></A><B/>", false},  // the first element counts
      {"\xEF\xBB\xBF<Qorb><Memory Throttling=\"0\"/></Qorb>", false},  // byte-order mark
      {"<Qorb><Memory Throttling=\"0\"/></Qorb", true},                // does not parse
      {"", true},
      {"plain text", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseThrottlingSetting(c.text), c.watch);
  }
}

TEST(ParseThrottlingSetting, StopsAtNulAndRefusesOversizedInput) {
  std::string nul = "<Qorb><Memory Throttling=\"0\"/></Qorb>";
  nul.push_back('\0');
  nul += "<garbage";
  EXPECT_FALSE(ParseThrottlingSetting(nul));

  // A valid document padded with white space past the bound is not parsed.
  std::string padded = "<Qorb><Memory Throttling=\"0\"/></Qorb>";
  EXPECT_FALSE(
      ParseThrottlingSetting(padded + std::string(kSettingsFileMaxBytes - padded.size(), ' ')));
  EXPECT_TRUE(ParseThrottlingSetting(padded + std::string(kSettingsFileMaxBytes, ' ')));
}

TEST(ParseThrottlingSetting, SurvivesTheDeepestNestingWithinTheBound) {
  std::string deep;
  while (deep.size() + 3 <= kSettingsFileMaxBytes) deep += "<a>";
  EXPECT_TRUE(ParseThrottlingSetting(deep));
}

TEST(BuildSettingsDocument, PrintsTheFixedForm) {
  for (bool enabled : {true, false}) {
    TiXmlDocument document;
    BuildSettingsDocument(enabled, &document);
    std::string compact;
    compact << document;
    EXPECT_EQ(compact,
              std::string("<?xml ?><Qorb Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"") +
                  (enabled ? "1" : "0") + "\" /></Qorb>");
  }
}

}  // namespace
