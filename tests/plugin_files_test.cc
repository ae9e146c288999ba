// Which files of the plugin folder the core loads, what it says about each,
// and what it refuses: other kinds of files, names that are not UTF-8, the
// core's own identifier, and, as root, files that others may write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"

namespace {

// The text is copied by explicit length while the conversion buffer is still alive, so callers get
// a plain byte string they can compare with literals such as "caf\xc3\xa9.so".
std::string Utf8(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

// Names come in the order of the core's table. Tests that load more than one plugin sort the
// result before comparing, so they don't depend on how the folder is listed.
std::vector<std::string> TableNames(const Core& core) {
  std::vector<std::string> names;
  for (const PluginEntry* row : core.Plugins()) names.push_back(Utf8(row->fileName));
  return names;
}

// The lines at one level, without the time and level words in front.
std::vector<std::string> LinesAt(LogCapture& log, wxLogLevel level) {
  std::vector<std::string> out;
  for (const LogCapture::Line& line : log.Lines()) {
    if (line.level != level) continue;
    // The colons inside a time have no space after them, so the search stops at the one that ends
    // it: "10:20:30: Warning: plugin x" becomes "Warning: plugin x", and the loop below then
    // leaves "plugin x". A line without ": " is kept whole.
    const size_t colon = line.text.find(": ");  // after the time
    std::string text = colon == std::string::npos ? line.text : line.text.substr(colon + 2);
    for (const char* word : {"Error: ", "Warning: "}) {
      // rfind with position 0 matches only at the start, so the same words further on in a message
      // stay in place.
      if (text.rfind(word, 0) == 0) text = text.substr(strlen(word));
    }
    out.push_back(text);
  }
  return out;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line == text) return true;
  }
  return false;
}

// Turns on the loader's informational lines for one scope.
class VerboseLog {
 public:
  // The verbose switch is global to wxLog, and informational messages are dropped while it is off.
  // The old value is restored on leaving the scope, so that later tests, among them the one that
  // expects no output, are not affected.
  VerboseLog() : previous_(wxLog::GetVerbose()) { wxLog::SetVerbose(true); }
  ~VerboseLog() { wxLog::SetVerbose(previous_); }

 private:
  const bool previous_;
};

// The status document as a probe received it, or "".
std::string StatusDocument(const std::vector<ProbeCall>& calls, const std::string& plugin) {
  for (const ProbeCall& call : calls) {
    // Settings documents arrive with the same entry and kind, so the <Modules> element is what
    // tells a status document apart. The first match is returned.
    if (call.plugin == plugin && call.entry == PROBE_IOCTL &&
        call.kind == KORVID_IOCTL_ROUTE_OTHERS &&
        call.payload.find("<Modules>") != std::string::npos) {
      return call.payload;
    }
  }
  return "";
}

TEST(PluginFiles, EachFileIsLoggedAndTheStartIsSummed) {
  PluginSandbox box;
  box.AddProbe("a.so", Identity(0x1000));
  box.AddProbe("b.so", Identity(0x1000));  // a duplicate of whichever the folder lists first
  ProbeConfig fails = Identity(0x3000);
  fails.loadReturn = 3;
  box.AddProbe("ret.so", fails);
  box.AddProbe("noload.so", Identity(0x5000), PluginSandbox::kProbeNoLoad);
  box.AddFile("plugins/junk.so", "not a shared object");
  ASSERT_EQ(symlink("/dev/null", (box.PluginDir() + "/null.so").c_str()), 0);
  // Disabled by a rename: passed over, and said so; other names are not.
  box.AddProbe("consumer.so.off", Identity(0x6000));
  box.AddFile("plugins/notes.txt", "");

  VerboseLog verbose;
  LogCapture log;
  {
    Core core(box.Executable());
    ScopedCoreStop stop(core);
    ASSERT_TRUE(core.Start());
    EXPECT_EQ(core.Plugins().size(), 1u);
  }
  const std::string kept = box.CallsOf("a.so", PROBE_OPEN).empty() ? "b.so" : "a.so";
  const std::string repeated = kept == "a.so" ? "b.so" : "a.so";

  const std::vector<std::string> info = LinesAt(log, wxLOG_Info);
  const std::string loaded = "plugin " + kept + " ID 0x00001000 loaded, Load took ";
  size_t loadedLines = 0;
  for (const std::string& line : info) {
    if (line.rfind(loaded, 0) == 0 && line.size() > loaded.size() &&
        line.compare(line.size() - 3, 3, " ms") == 0) {
      ++loadedLines;
    }
  }
  EXPECT_EQ(loadedLines, 1u);
  EXPECT_TRUE(HasLine(info, "plugins in " + box.PluginDir() + ": 1 loaded, 2 refused, 3 skipped"));
  for (const std::string& line :
       {"plugin " + repeated + " refused: ID 0x00001000 is already loaded from " + kept,
        std::string("plugin ret.so refused: Load returned 3 error 0"),
        std::string("plugin noload.so skipped: no Load entry point"),
        std::string("plugin junk.so skipped: the dynamic loader refused it"),
        std::string("plugin null.so skipped: not a regular file but a character device"),
        std::string("plugin consumer.so.off passed over: not named *.so")}) {
    EXPECT_TRUE(HasLine(info, line)) << line;
  }
  for (const std::string& line : info) EXPECT_EQ(line.find("notes.txt"), std::string::npos);
  EXPECT_TRUE(box.CallsOf("consumer.so.off").empty());
  // The loader's refusal in the words wxBase uses, and the fixed texts.
  const std::vector<std::string> errors = LinesAt(log, wxLOG_Error);
  const std::string junk = box.PluginDir() + "/junk.so";
  EXPECT_TRUE(HasLine(
      errors, "Failed to load shared library '" + junk + "': " + junk + ": file too short"));
  EXPECT_TRUE(HasLine(errors, "plugin ret.so load returned 3 error 0"));
  EXPECT_TRUE(
      HasLine(LinesAt(log, wxLOG_Warning), "plugin " + repeated + " ID 0x00001000 already loaded"));
}

// There is no VerboseLog here, and lines of every level count: neither a normal load nor a skipped
// file may produce output by default.
TEST(PluginFiles, WithoutVerboseOutputNothingNewIsSaid) {
  PluginSandbox box;
  box.AddProbe("a.so", Identity(0x1000));
  box.AddProbe("noload.so", Identity(0x5000), PluginSandbox::kProbeNoLoad);
  LogCapture log;
  {
    Core core(box.Executable());
    ScopedCoreStop stop(core);
    EXPECT_TRUE(core.Start());
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST(PluginFiles, AFifoIsSkippedNotOpened) {
  PluginSandbox box;
  box.AddProbe("a.so", Identity(0x1000));
  const std::string fifo = box.PluginDir() + "/fifo.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  // Start runs on another thread so that this one can watch the time. The future of an async
  // launch waits in its destructor, so the test cannot simply return while Start is still blocked.
  auto started = std::async(std::launch::async, [&] { return core.Start(); });
  // Opening the FIFO would block until a writer comes: be the writer (as
  // often as it is opened) after a generous wait, so that a start stuck in
  // it fails the test instead of hanging it.
  if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the start opened the FIFO";
    do {
      // With O_NONBLOCK this open fails at once when no reader is waiting, hence the polling. When
      // it succeeds, the blocked reader is released, and the close lets it see end of file.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    } while (started.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
  }
  ASSERT_TRUE(started.get());
  EXPECT_EQ(TableNames(core), std::vector<std::string>{"a.so"});
  stop.Stop();
}

TEST(PluginFiles, NamesThatAreNotUtf8AreLoadedAndShownEscaped) {
  PluginSandbox box;
  box.AddProbe("bad\xff.so", Identity(0x1000));
  box.AddProbe("caf\xc3\xa9.so", Identity(0x2000));
  box.AddProbe("back\\slash\x01.so", Identity(0x3000));
  box.AddProbe("not\xEF\xBF\xBFxml.so", Identity(0x4000));  // U+FFFF: UTF-8, but no XML character
  box.AddFile("plugins/junk\xfe.so", "not a shared object");
  LogCapture log;
  Core core(box.Executable());
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  std::vector<std::string> names = TableNames(core);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"back\\\\slash\\x01.so", "bad\\xFF.so",
                                             "caf\xc3\xa9.so", "not\\xEF\\xBF\\xBFxml.so"}));
  EXPECT_EQ(box.CallsOf("bad\xff.so", PROBE_LOAD).size(), 1u);
  ASSERT_TRUE(box.WaitFor([](const std::vector<ProbeCall>& calls) {
    return !StatusDocument(calls, "bad\xff.so").empty();
  }));
  const std::string document = StatusDocument(box.Calls(), "bad\xff.so");
  for (const char* shown :
       {"Filename=\"bad\\xFF.so\"", "Filename=\"caf\xc3\xa9.so\"",
        "Filename=\"back\\\\slash\\x01.so\"", "Filename=\"not\\xEF\\xBF\\xBFxml.so\""}) {
    EXPECT_NE(document.find(shown), std::string::npos) << shown << " in " << document;
  }
  // No code point that XML 1.0 leaves out reaches the document.
  EXPECT_EQ(document.find("\xEF\xBF\xBF"), std::string::npos) << document;
  stop.Stop();
  const std::string junk = box.PluginDir() + "/junk\\xFE.so";
  EXPECT_TRUE(HasLine(LinesAt(log, wxLOG_Error), "Failed to load shared library '" + junk +
                                                     "': " + junk + ": file too short"));
}

TEST(PluginFiles, TheCoresIdentifierIsRefusedAndZeroIsWarnedAbout) {
  PluginSandbox box;
  box.AddProbe("core.so", Identity(KORVID_CORE_ID));
  box.AddProbe("zero.so", Identity(0));
  box.AddProbe("ok.so", Identity(0x1000));
  VerboseLog verbose;
  LogCapture log;
  {
    Core core(box.Executable());
    ScopedCoreStop stop(core);
    ASSERT_TRUE(core.Start());
    std::vector<std::string> names = TableNames(core);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ok.so", "zero.so"}));
  }
  // Refused like a duplicate: Load and nothing else.
  const std::vector<ProbeCall> calls = box.CallsOf("core.so");
  // The calls are read after the core has stopped, so an Unload sent to the refused plugin would
  // show up here as a second call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].entry, PROBE_LOAD);
  EXPECT_EQ(box.CallsOf("zero.so", PROBE_UNLOAD).size(), 1u);
  std::vector<std::string> warnings = LinesAt(log, wxLOG_Warning);
  std::sort(warnings.begin(), warnings.end());
  // Comparing the whole list also proves that ok.so caused no warning.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "plugin core.so ID 0x80000000 is the core's own identifier; not loaded",
                "plugin zero.so ID 0x00000000: every event it posts goes out as an immediate "
                "broadcast"}));
  EXPECT_TRUE(
      HasLine(LinesAt(log, wxLOG_Info), "plugin core.so refused: ID 0x80000000 is the core's own"));
}

constexpr const char* kFileRuleTail =
    "; a plugin, and every folder on the way to it, must belong to root and be writable by no one "
    "else";

// Run as root, the core loads only what root alone may change.
TEST(PluginFiles, AsRootFilesThatOthersMayWriteAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "the checks apply to a core run as root";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> setUp;
    const char* why;  // after the path; null when the file is loaded
  } cases[] = {
      {"root's, 0755", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0755), 0); }, nullptr},
      {"root's, 0700", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0700), 0); }, nullptr},
      {"another owner",
       [](const std::string& p) {
         ASSERT_EQ(chown(p.c_str(), 1, 0), 0);
         ASSERT_EQ(chmod(p.c_str(), 0755), 0);
       },
       " has owner uid 1 and mode 0755"},
      {"group-writable", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0775), 0); },
       " has owner uid 0 and mode 0775"},
      {"writable by others", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0757), 0); },
       " has owner uid 0 and mode 0757"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginSandbox box;
    box.AddProbe("p.so", Identity(0x1000));
    const std::string path = box.PluginDir() + "/p.so";
    c.setUp(path);
    LogCapture log;
    {
      Core core(box.Executable());
      ScopedCoreStop stop(core);
      ASSERT_TRUE(core.Start());
      EXPECT_EQ(core.Plugins().size(), c.why == nullptr ? 1u : 0u);
    }
    const std::vector<std::string> errors = LinesAt(log, wxLOG_Error);
    if (c.why == nullptr) {
      EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
    } else {
      EXPECT_EQ(errors,
                std::vector<std::string>{"plugin p.so refused: the core runs as root, and " + path +
                                         c.why + kFileRuleTail});
      EXPECT_TRUE(box.CallsOf("p.so").empty());  // not even Load
    }
  }
}

// Links are followed by hand: a link of another user's, a file of another
// user's, and a folder on the way that another user owns or may write each
// refuse the plugin; root's links through root's folders are fine, also
// through a sticky folder that others may write.
TEST(PluginFiles, AsRootLinksAndTheFoldersTheyPassCountToo) {
  if (geteuid() != 0) GTEST_SKIP() << "the checks apply to a core run as root";
  PluginSandbox box;
  box.AddProbe("real.so", Identity(0x1000));
  const std::string bin = box.BinDir();
  const std::string plugins = box.PluginDir();
  // A probe put elsewhere: added to the plugin folder under a name of its
  // own (the sandbox configures it by that path), then moved.
  const auto copyProbe = [&](const std::string& to, uint32_t id) {
    const std::string added = "added-" + std::to_string(id) + ".so";
    box.AddProbe(added, Identity(id));
    ASSERT_EQ(rename((plugins + "/" + added).c_str(), (bin + "/" + to).c_str()), 0);
  };
  box.AddFile("lib/theirs.so", "");  // a file of another user beside the plugins
  ASSERT_EQ(chown((bin + "/lib/theirs.so").c_str(), 1, 1), 0);
  box.AddDir("nobodys");  // a folder of another user's, holding root's plugin
  copyProbe("nobodys/in-theirs.so", 0x2000);
  ASSERT_EQ(chown((bin + "/nobodys").c_str(), 1, 1), 0);
  box.AddDir("open");  // a folder others may write
  copyProbe("open/in-open.so", 0x3000);
  ASSERT_EQ(chmod((bin + "/open").c_str(), 0777), 0);
  box.AddDir("sticky");  // a folder others may write, but sticky, like /tmp
  copyProbe("sticky/in-sticky.so", 0x4000);
  ASSERT_EQ(chmod((bin + "/sticky").c_str(), 01777), 0);
  box.AddDir("sticky/deeper");
  copyProbe("sticky/deeper/deep.so", 0x5000);

  const std::string theirLink = plugins + "/their-link.so";
  ASSERT_EQ(symlink("real.so", theirLink.c_str()), 0);
  ASSERT_EQ(lchown(theirLink.c_str(), 1, 1), 0);
  const std::vector<std::pair<const char*, const char*>> links = {
      {"to-theirs.so", "../lib/theirs.so"},       {"to-nobodys.so", "../nobodys/in-theirs.so"},
      {"to-open.so", "../open/in-open.so"},       {"to-sticky.so", "../sticky/in-sticky.so"},
      {"to-deep.so", "../sticky/deeper/deep.so"},
  };
  for (const auto& link : links) {
    ASSERT_EQ(symlink(link.second, (plugins + "/" + link.first).c_str()), 0);
  }
  LogCapture log;
  {
    Core core(box.Executable());
    ScopedCoreStop stop(core);
    ASSERT_TRUE(core.Start());
    std::vector<std::string> names = TableNames(core);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"real.so", "to-deep.so", "to-sticky.so"}));
  }
  std::vector<std::string> errors = LinesAt(log, wxLOG_Error);
  std::sort(errors.begin(), errors.end());
  const std::string refused = " refused: the core runs as root, and ";
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "plugin their-link.so" + refused + "the symbolic link " + theirLink +
                            " belongs to uid 1" + kFileRuleTail,
                        "plugin to-nobodys.so" + refused + "the folder " + bin +
                            "/nobodys has owner uid 1, group 1 and mode 0755" + kFileRuleTail,
                        "plugin to-open.so" + refused + "the folder " + bin +
                            "/open has owner uid 0, group 0 and mode 0777" + kFileRuleTail,
                        "plugin to-theirs.so" + refused + bin +
                            "/lib/theirs.so has owner uid 1 and mode 0644" + kFileRuleTail,
                    }));
}

// A plugin folder that others may write, or a folder above it that others
// may write, is refused with every plugin in it: the core does not start.
TEST(PluginFiles, AsRootAFolderOthersMayWriteRefusesTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "the checks apply to a core run as root";
  struct Case {
    const char* name;
    const char* folder;  // below the sandbox's bin/, "" for bin/ itself
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"a plugin folder others may write", "plugins", 0777, 0},
      {"a sticky plugin folder", "plugins", 01777, 0},
      {"a group-writable plugin folder", "plugins", 0775, 0},
      {"a plugin folder of another user's", "plugins", 0755, 1},
      {"a parent folder others may write", "", 0777, 0},
      {"a parent folder of another user's", "", 0755, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginSandbox box;
    box.AddProbe("p.so", Identity(0x1000));
    std::string folder = box.BinDir();
    if (*c.folder != '\0') folder += std::string("/") + c.folder;
    ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    LogCapture log;
    {
      Core core(box.Executable());
      ScopedCoreStop stop(core);
      EXPECT_FALSE(core.Start());
      EXPECT_TRUE(core.Plugins().empty());
    }
    EXPECT_EQ(LinesAt(log, wxLOG_Error),
              std::vector<std::string>{"plugin folder " + box.PluginDir() +
                                       " refused: the core runs as root, and the folder " + folder +
                                       " has owner uid " + std::to_string(c.owner) +
                                       ", group 0 and mode " + mode +
                                       "; the plugin folder and every folder above it must belong "
                                       "to root and be writable by no one else"});
    EXPECT_TRUE(box.CallsOf("p.so").empty());
  }
}

}  // namespace
