// core.xml in a scratch working directory: what is read, what is written in
// its place, what the operator is told, what is kept, and that nothing the
// path may name hangs or aborts the core.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "monitor/settings_file.h"
#include "tests/monitor_fixture.h"
#include "tests/support/fake_system_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"
#include "tests/support/working_dir.h"

namespace fs = std::filesystem;

namespace {

// Each table case builds its own state of core.xml in a fresh temporary directory, which is made
// the working directory because the paths are relative. It then calls LoadThrottlingSetting on a
// core that is never started and compares four results: the returned setting, the file left
// behind, the .bad copy and the exact warnings. Another test gives the link to a different user
// and checks that its target stays untouched. The last two start a whole core, so that the
// scheduler thread does the reading, and judge it by what a listening plugin receives. Files are
// compared byte for byte.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file is closed before the next step opens it. An existing file is truncated first.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The warning lines that a log capture saw, without the time and level.
std::vector<std::string> Warnings(LogCapture& log) {
  std::vector<std::string> out;
  for (const LogCapture::Line& line : log.Lines()) {
    if (line.level != wxLOG_Warning) continue;
    // The marker is 9 characters long, hence the offset below. A line without it is kept whole, so
    // an unexpected format shows up as a mismatch instead of vanishing.
    const size_t text = line.text.find("Warning: ");
    out.push_back(text == std::string::npos ? line.text : line.text.substr(text + 9));
  }
  return out;
}

// The pointers own nothing. Some point into strings local to the test, such as tooLarge and deep,
// so those strings must outlive the table.
struct Case {
  const char* name;
  std::function<void()> setUp;  // runs in the scratch working directory
  // The expected return value. It is true for every file that cannot be used, since watching is
  // the default.
  bool watch;
  const char* file;     // where core.xml is written: "core.xml" or a link's target
  const char* written;  // that file afterwards; null: left as it was (a directory)
  const char* problem;  // what the warning says is wrong; null: no warning
  const char* kept;     // the .bad file beside `file`; null: none
};

TEST(CoreXml, LoadReadsTheSettingWarnsKeepsAndWritesTheFixedForm) {
  const std::string off = "<Qorb Delta=\"0\"><Memory Throttling=\"0\"/></Qorb>";
  const std::string tooLarge = off + std::string(kSettingsFileMaxBytes, ' ');
  const std::string atTheBound = off + std::string(kSettingsFileMaxBytes - off.size(), ' ');
  const std::string deep = "<Qorb><Memory Throttling=\"0\"/>" + Repeat("<a>", 5000);
  const std::string tooLargeProblem =
      "larger than 1 MiB (" + std::to_string(tooLarge.size()) + " bytes)";
  const Case cases[] = {
      {"off", [&] { Write("core.xml", off); }, false, "core.xml", kCoreXmlOff, nullptr, nullptr},
      {"on", [] { Write("core.xml", "<Qorb><Memory Throttling=\"1\"/></Qorb>"); }, true, "core.xml",
       kCoreXmlOn, nullptr, nullptr},
      {"0abc", [] { Write("core.xml", "<Qorb><Memory Throttling=\"0abc\"/></Qorb>"); }, false,
       "core.xml", kCoreXmlOff, nullptr, nullptr},
      {"another root, extra content",
       [] {
         Write("core.xml",
               "<?xml version=\"1.0\"?><!-- mine --><Settings Delta=\"4\"><Other/>"
               "<Memory Throttling=\" 0\" Extra=\"x\"/></Settings>");
       },
       false, "core.xml", kCoreXmlOff, nullptr, nullptr},
      {"up to 1 MiB", [&] { Write("core.xml", atTheBound); }, false, "core.xml", kCoreXmlOff,
       nullptr, nullptr},
      {"missing", [] {}, true, "core.xml", kCoreXmlOn, nullptr, nullptr},
      {"not XML", [] { Write("core.xml", "Throttling=0"); }, true, "core.xml", kCoreXmlOn,
       "Error document empty.", "Throttling=0"},
      {"a syntax error", [] { Write("core.xml", "<Qorb>\n<Memory Throttling=\"0\"/>\n</Qor>"); },
       true, "core.xml", kCoreXmlOn, "Error reading end tag. (row 3, column 1)",
       "<Qorb>\n<Memory Throttling=\"0\"/>\n</Qor>"},
      {"no Memory element", [] { Write("core.xml", "<Qorb><Memori Throttling=\"0\"/></Qorb>"); },
       true, "core.xml", kCoreXmlOn, "no Memory element in <Qorb>",
       "<Qorb><Memori Throttling=\"0\"/></Qorb>"},
      {"a value that is not a number",
       [] {
         Write("core.xml", "<Qorb><Memory Throttling=\"off\"/></Qorb>");
         Write("core.xml.bad", "an older one");
       },
       true, "core.xml", kCoreXmlOn, "Throttling=\"off\" is not a number",
       "<Qorb><Memory Throttling=\"off\"/></Qorb>"},
      {"empty", [] { Write("core.xml", ""); }, true, "core.xml", kCoreXmlOn,
       "Error document empty.", nullptr},
      {"over 1 MiB", [&] { Write("core.xml", tooLarge); }, true, "core.xml", kCoreXmlOn,
       tooLargeProblem.c_str(), tooLarge.c_str()},
      {"nested too deeply", [&] { Write("core.xml", deep); }, true, "core.xml", kCoreXmlOn,
       "elements nested deeper than 4096 levels, more than the parser can take here", deep.c_str()},
      {"a FIFO without a writer", [] { ASSERT_EQ(mkfifo("core.xml", 0644), 0); }, true, "core.xml",
       kCoreXmlOn, "not a regular file but a FIFO", nullptr},
      {"a directory", [] { ASSERT_EQ(mkdir("core.xml", 0755), 0); }, true, "core.xml", nullptr,
       "not a regular file but a directory", nullptr},
      // A package keeps the real file elsewhere and links to it.
      {"a link to an off file",
       [&] {
         ASSERT_EQ(mkdir("etc", 0755), 0);
         Write("etc/core.xml", off);
         ASSERT_EQ(symlink("etc/core.xml", "core.xml"), 0);
       },
       false, "etc/core.xml", kCoreXmlOff, nullptr, nullptr},
      {"a link to a broken file",
       [] {
         ASSERT_EQ(mkdir("etc", 0755), 0);
         Write("etc/core.xml", "<Qorb>");
         ASSERT_EQ(symlink("etc/core.xml", "core.xml"), 0);
       },
       true, "etc/core.xml", kCoreXmlOn, "Error reading Element value.", "<Qorb>"},
      {"a link whose file is gone",
       [] {
         ASSERT_EQ(mkdir("etc", 0755), 0);
         ASSERT_EQ(symlink("etc/core.xml", "core.xml"), 0);
       },
       true, "etc/core.xml", kCoreXmlOn, nullptr, nullptr},
      // Only a file named core.xml is ever written or kept.
      {"a link to a broken file of another name",
       [] {
         ASSERT_EQ(mkdir("etc", 0755), 0);
         Write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
         ASSERT_EQ(symlink("core.xml.d/../etc/passwd", "core.xml"), 0);
         ASSERT_EQ(mkdir("core.xml.d", 0755), 0);
       },
       true, "etc/passwd", "root:x:0:0:root:/root:/bin/bash\n",
       "Error document empty.; it is not rewritten, not being named core.xml", nullptr},
      {"a link to a good file of another name",
       [&] {
         Write("settings.xml", off);
         ASSERT_EQ(symlink("settings.xml", "core.xml"), 0);
       },
       false, "settings.xml", off.c_str(), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char scratch[] = "/tmp/korvid-corexml-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    {
      ScopedWorkingDir cwd(scratch);
      ASSERT_TRUE(cwd.ok());
      c.setUp();
      const bool linked = fs::is_symlink("core.xml");
      LogCapture log;
      Core core(wxFileName(wxString(scratch) + "/bin/qorbserver-test"));  // never started
      EXPECT_EQ(core.LoadThrottlingSetting(), c.watch);

      if (c.written != nullptr) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.file)));
        EXPECT_EQ(Read(c.file), c.written);
      } else {
        EXPECT_TRUE(fs::is_directory(c.file));
      }
      EXPECT_EQ(fs::is_symlink("core.xml"), linked);
      const std::string bad = std::string(c.file) + ".bad";
      if (c.kept != nullptr) {
        EXPECT_EQ(Read(bad), c.kept);
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(bad)));
      }

      // The warning names the file the operator edits: where the links lead.
      std::vector<std::string> expected;
      if (c.problem != nullptr) {
        std::string problem = c.problem;
        std::string also;
        const size_t split = problem.find("; it is not rewritten");
        if (split != std::string::npos) {
          also = problem.substr(split);
          problem.resize(split);
        }
        std::string line = "settings file " + std::string(scratch) + "/" + c.file + ": " + problem +
                           "; memory is watched (the default)";
        if (c.kept != nullptr) line += "; the old file is kept as " + (scratch + ("/" + bad));
        expected.push_back(line + also);
      }
      EXPECT_EQ(Warnings(log), expected);
    }
    fs::remove_all(scratch);
  }
}

TEST(CoreXml, ALinkThatMustNotBeFollowedIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  char scratch[] = "/tmp/korvid-corexml-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  {
    ScopedWorkingDir cwd(scratch);
    ASSERT_TRUE(cwd.ok());
    Write("passwd", "not for the core to write");
    ASSERT_EQ(symlink("passwd", "core.xml"), 0);
    ASSERT_EQ(lchown("core.xml", 1, 1), 0);
    LogCapture log;
    Core core(wxFileName(wxString(scratch) + "/bin/qorbserver-test"));
    EXPECT_TRUE(core.LoadThrottlingSetting());
    EXPECT_EQ(Read("passwd"), "not for the core to write");
    EXPECT_EQ(
        Warnings(log),
        (std::vector<std::string>{"settings file " + std::string(scratch) +
                                  "/core.xml is neither read nor written: the symbolic link " +
                                  scratch + "/core.xml belongs to uid 1"}));
  }
  fs::remove_all(scratch);
}

// The start reads the file on the main thread: deep documents within the
// bound parse there, the warning is in the log by the time Start() returns,
// and the scheduler posts the setting that was read.
TEST(CoreXml, TheStartReadsTheFileAndWarnsBeforeItReturns) {
  const std::string head = "<Qorb><Memory Throttling=\"0\"/>";
  struct Run {
    const char* name;
    std::string file;
    const char* posted;
    bool warned;
  } runs[] = {
      {"4,095 levels below the root", head + Repeat("<a>", 4095) + Repeat("</a>", 4095) + "</Qorb>",
       kSettingsPostedOff, false},
      {"a broken file", head, kSettingsPostedOn, true},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    PluginSandbox box;
    box.AddProbe("listener.so", Listener(0x1000));
    box.AddFile("core.xml", r.file);
    ScopedWorkingDir cwd(box.BinDir());
    ASSERT_TRUE(cwd.ok());
    LogCapture log;
    FakeSystemProbe probe;
    Core core(box.Executable());
    core.SetSystemProbe(&probe);
    ScopedCoreStop stop(core);
    ASSERT_TRUE(core.Start());
    const std::vector<std::string> warnings = Warnings(log);
    EXPECT_EQ(warnings.size(), r.warned ? 1u : 0u);
    for (const std::string& line : warnings) {
      EXPECT_EQ(line, "settings file " + box.BinDir() +
                          "/core.xml: Error reading Element value.; memory is watched (the "
                          "default); the old file is kept as " +
                          box.BinDir() + "/core.xml.bad");
    }
    EXPECT_EQ(fs::exists(box.BinDir() + "/core.xml.bad"), r.warned);
    EXPECT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
      return HasRoutedDocument(calls, "listener.so", r.posted);
    }));
    stop.Stop();
  }
}

// The file can be neither found nor created here, yet the listener must still receive the default
// setting.
TEST(CoreXml, AFolderThatCannotBeWrittenStillPublishesTheSetting) {
  // A working directory that has been removed refuses every new file, to
  // root as well (root ignores permission bits, so a read-only folder would
  // not do).
  PluginSandbox box;
  box.AddProbe("listener.so", Listener(0x1000));
  char scratch[] = "/tmp/korvid-gone-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  // The process must be inside the directory before rmdir removes it.
  ScopedWorkingDir cwd(scratch);
  ASSERT_TRUE(cwd.ok());
  ASSERT_EQ(rmdir(scratch), 0);
  FakeSystemProbe probe;
  Core core(box.Executable());
  core.SetSystemProbe(&probe);
  ScopedCoreStop stop(core);
  ASSERT_TRUE(core.Start());
  EXPECT_TRUE(box.WaitFor([](const std::vector<ProbeCall>& calls) {
    return HasRoutedDocument(calls, "listener.so", kSettingsPostedOn);
  }));
  // Watching is on, as the default: the first notice follows.
  EXPECT_TRUE(box.WaitFor([&](const std::vector<ProbeCall>& calls) {
    return HasWrite(calls, "listener.so", Notice(0, probe.now.load()));
  }));
  stop.Stop();
}

}  // namespace
