// The settings helpers a plugin gets: the paths of its settings file and of
// what it writes, and the reader of its "key = value" lines.
#include "core/plugin_settings.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One answer of KorvidSettingsNext: its result, the line it is about, and
// the key and value it filled in (for result 1).
struct Entry {
  int got, line;
  std::string key, value;

  bool operator==(const Entry& other) const {
    return got == other.got && line == other.line && key == other.key && value == other.value;
  }
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  const std::string value = e.value.size() <= 40 ? e.value : e.value.substr(0, 37) + "...";
  return out << "{" << e.got << ", line " << e.line << ", \"" << e.key << "\", \"" << value
             << "\" (" << e.value.size() << " bytes)}";
}

// Every answer for a file holding `text`, up to the end of the file.
std::vector<Entry> ReadAll(const std::string& text, size_t keySize = 32, size_t valueSize = 64) {
  std::vector<Entry> entries;
  std::string copy = text;
  FILE* file = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "r");
  if (file == nullptr) {
    ADD_FAILURE() << "fmemopen failed";
    return entries;
  }
  std::vector<char> key(keySize + 1, '\0'), value(valueSize + 1, '\0');
  int line = 0;
  for (int got; (got = KorvidSettingsNext(file, &line, key.data(), keySize, value.data(),
                                          valueSize)) != 0;) {
    entries.push_back(got == 1 ? Entry{got, line, key.data(), value.data()}
                               : Entry{got, line, "", ""});
    if (entries.size() > 100) break;  // a reader that never reaches the end
  }
  fclose(file);
  return entries;
}

TEST(KorvidSettingsNext, ReadsKeyValueLines) {
  const std::string text =
      "# the recorder's settings\n"      // 1: comment
      "\n"                               // 2: blank
      "folder = recordings\n"            // 3
      "  \tframes=20  \n"                // 4: blanks around key and value dropped
      "   # an indented comment\n"       // 5
      "camera = front\n"                 // 6: a key may repeat (a list)
      "camera = back door\n"             // 7: blanks inside a value kept
      "title = a = b # not a comment\n"  // 8: the first '=' splits; '#' inside a value kept
      "empty =\n"                        // 9: an empty value
      "no equals sign\n"                 // 10
      "= value without a key\n"          // 11
      "two words = 1\n"                  // 12: a key with a blank inside
      "crlf = yes\r\n"                   // 13: a line ended by CR LF
      " \t \r\n"                         // 14: blank but for the CR
      "last = no line feed";             // 15
  const std::vector<Entry> expected = {
      {1, 3, "folder", "recordings"},
      {1, 4, "frames", "20"},
      {1, 6, "camera", "front"},
      {1, 7, "camera", "back door"},
      {1, 8, "title", "a = b # not a comment"},
      {1, 9, "empty", ""},
      {-1, 10, "", ""},
      {-1, 11, "", ""},
      {-1, 12, "", ""},
      {1, 13, "crlf", "yes"},
      {1, 15, "last", "no line feed"},
  };
  EXPECT_EQ(ReadAll(text), expected);
}

// Lines the reader must not take for something else: each case is one file.
TEST(KorvidSettingsNext, RefusesWhatItCannotHoldAndGoesOn) {
  const std::string longValue(100, 'v');
  const std::string longLine(KORVID_SETTINGS_LINE_MAX + 1, 'x');
  const std::string fullLine = "k = " + std::string(KORVID_SETTINGS_LINE_MAX - 4, 'v');
  const std::vector<Entry> firstRefused = {{-1, 1, "", ""}, {1, 2, "b", "2"}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<Entry> expected;
    size_t valueSize = 64;
  };
  const Case cases[] = {
      {"an empty file", "", {}},
      {"only comments", "#a\n#b\n", {}},
      {"a value longer than its buffer", "a = " + longValue + "\nb = 2\n", firstRefused},
      {"a key longer than its buffer", std::string(40, 'k') + " = 1\nb = 2\n", firstRefused},
      // The rest of an overlong line is skipped, not read as a line of its own.
      {"a line longer than the reader takes", longLine + "= 1\nb = 2\n", firstRefused},
      {"a line of the longest length, at the end without a line feed",
       fullLine,
       {{1, 1, "k", std::string(KORVID_SETTINGS_LINE_MAX - 4, 'v')}},
       KORVID_SETTINGS_LINE_MAX},
      // A NUL would cut the value short without a word.
      {"a NUL inside a line", std::string("a = x\0y\nb = 2\n", 14), firstRefused},
      // Editors that write a byte-order mark: the first key is still "a".
      {"a UTF-8 byte-order mark",
       "\xEF\xBB\xBF"
       "a = 1\nb = 2\n",
       {{1, 1, "a", "1"}, {1, 2, "b", "2"}}},
      {"a byte-order mark on a later line is part of the key",
       "a = 1\n\xEF\xBB\xBF"
       "b = 2\n",
       {{1, 1, "a", "1"},
        {1, 2,
         "\xEF\xBB\xBF"
         "b",
         "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(c.text, 32, c.valueSize), c.expected);
  }
}

TEST(KorvidSettingsNext, NoFileAndNoBuffersReadNothing) {
  int line = 0;
  char key[8], value[8];
  EXPECT_EQ(KorvidSettingsNext(nullptr, &line, key, sizeof key, value, sizeof value), 0);
  std::string text = "a = 1\n";
  FILE* file = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(KorvidSettingsNext(file, &line, key, 0, value, sizeof value), -1);
  EXPECT_EQ(KorvidSettingsNext(file, &line, key, sizeof key, value, sizeof value), 0);
  EXPECT_EQ(line, 1);
  fclose(file);
}

// Sets an environment variable for the life of the object, as the core sets
// its folders before it loads a plugin.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(KorvidSettingsPaths, NameOneFileInTheCoresFolders) {
  struct Case {
    const char* folder;  // the variable's value; null: unset
    const char* name;
    size_t size;
    int result;
    const char* settings;  // KorvidSettingsPath's path
    const char* state;     // KorvidStatePath's path
  };
  const Case cases[] = {
      {"/etc/korvid", "recorder", 64, 0, "/etc/korvid/recorder.conf", "/etc/korvid/recorder"},
      {nullptr, "recorder", 64, 0, "./recorder.conf", "./recorder"},
      {"", "recorder", 64, 0, "./recorder.conf", "./recorder"},
      {"/etc/korvid/", "recorder", 64, 0, "/etc/korvid/recorder.conf", "/etc/korvid/recorder"},
      {"/", "recorder", 64, 0, "/recorder.conf", "/recorder"},
      {"relative", "r", 64, 0, "relative/r.conf", "relative/r"},
      // Exactly fits: "/d/r.conf" is 9 bytes and its NUL.
      {"/d", "r", 10, 0, "/d/r.conf", "/d/r"},
      {"/d", "r", 9, -1, "", "/d/r"},
      {"/d", "r", 0, -1, "", ""},
      // A name is one file name: no path, no way out of the folder.
      {"/d", "", 64, -1, "", ""},
      {"/d", "a/b", 64, -1, "", ""},
      {"/d", "..", 64, -1, "", ""},
      {"/d", ".", 64, -1, "", ""},
      {"/d", "..x", 64, 0, "/d/..x.conf", "/d/..x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.folder ? c.folder : "(unset)") << " " << c.name << " " << c.size);
    ScopedEnv settings(KORVID_SETTINGS_DIR_ENV, c.folder);
    ScopedEnv state(KORVID_STATE_DIR_ENV, c.folder);
    char path[64] = "untouched";
    const bool fitsPath = c.size <= sizeof path;
    ASSERT_TRUE(fitsPath);
    EXPECT_EQ(KorvidSettingsPath(path, c.size, c.name), c.result);
    if (c.size > 0) {
      EXPECT_STREQ(path, c.settings);
    }
    const int stateResult = KorvidStatePath(path, c.size, c.name);
    EXPECT_EQ(stateResult, c.state[0] != '\0' ? 0 : -1);
    if (c.size > 0) {
      EXPECT_STREQ(path, c.state);
    }
  }
  EXPECT_EQ(KorvidSettingsPath(nullptr, 64, "r"), -1);
}

}  // namespace
