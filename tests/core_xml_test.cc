// core.xml in a scratch working directory: what is read, what is written in
// its place, and that nothing the path may name hangs or aborts the core.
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
#include "tests/support/plugin_sandbox.h"
#include "tests/support/scoped_core_stop.h"
#include "tests/support/working_dir.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Case {
  const char* name;
  std::function<void()> setUp;  // runs in the scratch working directory
  bool watch;
  const char* written;  // core.xml afterwards; null: left a directory
};

TEST(CoreXml, LoadReadsTheSettingAndWritesTheFixedForm) {
  const std::string off = "<Qorb Delta=\"0\"><Memory Throttling=\"0\"/></Qorb>";
  const Case cases[] = {
      {"off", [&] { Write("core.xml", off); }, false, kCoreXmlOff},
      {"on", [] { Write("core.xml", "<Qorb><Memory Throttling=\"1\"/></Qorb>"); }, true,
       kCoreXmlOn},
      {"0abc", [] { Write("core.xml", "<Qorb><Memory Throttling=\"0abc\"/></Qorb>"); }, false,
       kCoreXmlOff},
      {"another root, extra content",
       [] {
         Write("core.xml",
               "<?xml version=\"1.0\"?><!-- mine --><Settings Delta=\"4\"><Other/>"
               "<Memory Throttling=\" 0\" Extra=\"x\"/></Settings>");
       },
       false, kCoreXmlOff},
      {"missing", [] {}, true, kCoreXmlOn},
      {"not XML", [] { Write("core.xml", "Throttling=0"); }, true, kCoreXmlOn},
      {"empty", [] { Write("core.xml", ""); }, true, kCoreXmlOn},
      {"over the size bound",
       [&] { Write("core.xml", off + std::string(kSettingsFileMaxBytes, ' ')); }, true, kCoreXmlOn},
      {"a FIFO without a writer", [] { ASSERT_EQ(mkfifo("core.xml", 0644), 0); }, true, kCoreXmlOn},
      {"a symlink to an off file",
       [&] {
         Write("elsewhere.xml", off);
         ASSERT_EQ(symlink("elsewhere.xml", "core.xml"), 0);
       },
       false, kCoreXmlOff},
      {"a directory", [] { ASSERT_EQ(mkdir("core.xml", 0755), 0); }, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char scratch[] = "/tmp/korvid-corexml-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    {
      ScopedWorkingDir cwd(scratch);
      ASSERT_TRUE(cwd.ok());
      c.setUp();
      Core core(wxFileName(wxString(scratch) + "/bin/qorbserver-test"));  // never started
      EXPECT_EQ(core.LoadThrottlingSetting(), c.watch);
      if (c.written != nullptr) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("core.xml")));
        EXPECT_EQ(Read("core.xml"), c.written);
      } else {
        EXPECT_TRUE(fs::is_directory("core.xml"));
      }
    }
    fs::remove_all(scratch);
  }
}

TEST(CoreXml, AFolderThatCannotBeWrittenStillPublishesTheSetting) {
  // A working directory that has been removed refuses every new file, to
  // root as well (root ignores permission bits, so a read-only folder would
  // not do).
  PluginSandbox box;
  box.AddProbe("listener.so", Listener(0x1000));
  char scratch[] = "/tmp/korvid-gone-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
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
