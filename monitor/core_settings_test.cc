#include "monitor/core_settings.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>

#include "monitor/settings_file.h"
#include "monitor/xml_nesting.h"

namespace {

std::string WithValue(const std::string& value) {
  return "<?xml ?>\n<Qorb Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"" + value +
         "\" />\n</Qorb>\n";
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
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
      {"0abc", false},
      {"  0", false},
      {"\t\n 1", true},
      {"+0", false},
      {"-0", false},
      {"000", false},
      {"007", true},
      {"&#48;", false},                // an entity is decoded first
      {"99999999999999999999", true},  // too large for an int: still not zero
      {"4294967296", true},            // would wrap to 0 in a 32-bit conversion
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("Throttling=\"") + c.value + "\"");
    const ThrottlingSetting setting = ParseThrottlingSetting(WithValue(c.value));
    EXPECT_EQ(setting.watch, c.watch);
    EXPECT_EQ(setting.problem, "");
  }
}

// Documents that give no setting leave the default and say why.
TEST(ParseThrottlingSetting, SaysWhatKeepsTheDefault) {
  struct Case {
    std::string text;
    bool watch;
    const char* problem;  // the whole text, or "" when the document gives the setting
  } cases[] = {
      {"<Settings><Memory Throttling=\"0\"/></Settings>", false, ""},  // another root name
      {"<!-- note --><Qorb><Other/><Memory Throttling=\"0\"/></Qorb>", false, ""},
      {"<Qorb><Memory Throttling=\"0\"/><Memory Throttling=\"1\"/></Qorb>", false, ""},
      {"<A><Memory Throttling=\"0\"/></A><B/>", false, ""},  // the first element counts
      {"\xEF\xBB\xBF<Qorb><Memory Throttling=\"0\"/></Qorb>", false, ""},  // byte-order mark
      {WithValue("yes"), true, "Throttling=\"yes\" is not a number"},
      {WithValue(""), true, "Throttling=\"\" is not a number"},
      {WithValue("- 1"), true, "Throttling=\"- 1\" is not a number"},
      {WithValue("&#10;x" + Repeat("y", 60)),  // shown printable and cut short
       true, "Throttling=\"?xyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy...\" is not a number"},
      {"<Qorb><Memory/><Memory Throttling=\"0\"/></Qorb>", true,
       "no Throttling attribute in <Memory>"},  // the first Memory counts
      {"<Qorb><Other><Memory Throttling=\"0\"/></Other></Qorb>", true,
       "no Memory element in <Qorb>"},
      {"<Memory Throttling=\"0\"/>", true, "no Memory element in <Memory>"},
      {"<?xml ?><!-- only a comment -->", true, "no element"},
      {"<?xml ?>\n<Qorb>\n  <Memory Throttling=\"0\"/>\n</Other>\n", true,
       "Error reading end tag. (row 4, column 1)"},
      {"<Qorb><Memory Throttling=\"0\"/></Qorb", true, "Error reading end tag."},  // no row known
      {"<Qorb><Memory Throttling=\"0\" Throttling=\"1\"/></Qorb>", true,
       "Error parsing Element. (row 1, column 30)"},
      {"", true, "Error document empty."},
      {"plain text", true, "Error document empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ThrottlingSetting setting = ParseThrottlingSetting(c.text);
    EXPECT_EQ(setting.watch, c.watch);
    EXPECT_EQ(setting.problem, c.problem);
  }
}

TEST(ParseThrottlingSetting, StopsAtNulAndTakesUpTo1MiB) {
  std::string nul = "<Qorb><Memory Throttling=\"0\"/></Qorb>";
  nul.push_back('\0');
  nul += "<garbage";
  EXPECT_FALSE(ParseThrottlingSetting(nul).watch);

  // A valid document padded with a comment up to the bound is read.
  const std::string off = "<Qorb><Memory Throttling=\"0\"/></Qorb><!--";
  const std::string full = off + std::string(kSettingsFileMaxBytes - off.size() - 3, 'c') + "-->";
  ASSERT_EQ(full.size(), kSettingsFileMaxBytes);
  EXPECT_FALSE(ParseThrottlingSetting(full).watch);
  const ThrottlingSetting over = ParseThrottlingSetting(full + " ");
  EXPECT_TRUE(over.watch);
  EXPECT_EQ(over.problem, "larger than 1 MiB");
}

TEST(ParseThrottlingSetting, RefusesOnlyWhatNestsDeeperThanAllowed) {
  const std::string head = "<Qorb><Memory Throttling=\"0\"/>";
  for (size_t depth : {size_t{10}, size_t{1000}}) {
    SCOPED_TRACE(depth);
    // The root and `depth` more levels below it.
    const std::string deep = head + Repeat("<a>", depth) + Repeat("</a>", depth) + "</Qorb>";
    EXPECT_FALSE(ParseThrottlingSetting(deep, depth + 1).watch);
    const ThrottlingSetting refused = ParseThrottlingSetting(deep, depth);
    EXPECT_TRUE(refused.watch);
    EXPECT_EQ(refused.problem, "elements nested deeper than " + std::to_string(depth) +
                                   " levels, more than the parser can take here");
  }
  // A file of 1 MiB nested all the way down gets an answer, not a crash.
  const ThrottlingSetting deepest =
      ParseThrottlingSetting(Repeat("<a>", kSettingsFileMaxBytes / 3));
  EXPECT_TRUE(deepest.watch);
  EXPECT_NE(deepest.problem.find("nested deeper"), std::string::npos);
}

// The parser takes time in the square of one element's attributes: more
// than kXmlMostAttributes on any element leave the default, said so, before
// the parser sees the text. Broken elements count too.
TEST(ParseThrottlingSetting, RefusesAnElementWithTooManyAttributes) {
  const auto attributes = [](size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=''";
    return text;
  };
  const std::string tooMany = "an element with more than " + std::to_string(kXmlMostAttributes) +
                              " attributes, more than the parser can take in time";
  struct Case {
    const char* name;
    std::string text;
    bool watch;
    std::string problem;
  } cases[] = {
      {"at the bound on Memory",
       "<Qorb><Memory Throttling='0'" + attributes(kXmlMostAttributes - 1) + "/></Qorb>", false,
       ""},
      {"past it on Memory",
       "<Qorb><Memory Throttling='0'" + attributes(kXmlMostAttributes) + "/></Qorb>", true,
       tooMany},
      {"past it on a later element",
       "<Qorb><Memory Throttling='0'/><x" + attributes(kXmlMostAttributes + 1) + "/></Qorb>", true,
       tooMany},
      {"past it on a broken element", "<Qorb" + attributes(kXmlMostAttributes + 1) + " a0=''>",
       true, tooMany},
      // The file that held a start for half a minute: 1 MiB, 120,000
      // attributes in one element.
      {"120,000 attributes",
       ("<Qorb><Memory Throttling='0'" + attributes(120000)).substr(0, kSettingsFileMaxBytes - 12) +
           "/></Qorb>",
       true, tooMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThrottlingSetting setting = ParseThrottlingSetting(c.text);
    EXPECT_EQ(setting.watch, c.watch);
    EXPECT_EQ(setting.problem, c.problem);
  }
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
