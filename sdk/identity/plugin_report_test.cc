// The inspector in process (probe copies configured before it loads them) and
// qorb-inspect as a process (exit statuses and output).
#include "sdk/identity/plugin_report.h"

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sdk/sdk_test_util.h"

namespace korvid {
namespace {

// Each case gets a fresh copy of the probe, since the configuration belongs to a path and must be
// there before InspectPlugin loads the file. Load's return value and the load error each reject on
// their own: 0 with load error 7 is still kInspectLoadFailed, and the reason quotes both numbers.
TEST(PluginInspector, VerdictFollowsTheCoresLoadRules) {
  struct Case {
    const char* name;
    int32_t loadReturn, loadError;
    InspectStatus status;
    const char* reason;
  };
  const Case cases[] = {
      {"accepted", 0, 0, kInspectAccepted, ""},
      {"Load returns 3", 3, 0, kInspectLoadFailed, "Load returned 3, load error 0"},
      {"load error 7 with Load returning 0", 0, 7, kInspectLoadFailed,
       "Load returned 0, load error 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = sdktest::FreshCopy(KORVID_PROBE_SO, "probe.so");
    ProbeConfig config = sdktest::ProbeIdentity(0x1001);
    config.loadReturn = c.loadReturn;
    config.loadError = c.loadError;
    sdktest::ConfigureProbe(path, config, nullptr, nullptr);
    InspectReport report = InspectPlugin(path);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.reason, c.reason);
    EXPECT_TRUE(report.loadCalled);
    EXPECT_EQ(report.loadReturn, c.loadReturn);
    EXPECT_EQ(report.info.loadError, c.loadError);
  }
}

TEST(PluginInspector, DecodesTheIdentity) {
  std::string path = sdktest::FreshCopy(KORVID_PROBE_SO, "probe.so");
  // The top bit is set on purpose for the signed form: 0x80000001 is 2147483649, and less
  // 4294967296 that is -2147483647, as the identifier line below expects.
  ProbeConfig config = sdktest::ProbeIdentity(0x80000001u);
  config.masks[0] = 0xFFFFFFFFu;
  config.masks[5] = 0x1234u;  // class 0x20: also the close key
  // The index is not simply the bit number of the class: index 0 prints as 0x001 and index 5 as
  // 0x020, but index 8 as 0x400, not 0x100.
  config.masks[8] = 0x2000002u;
  config.writeFlag = 1;
  config.postLoadCall = 1;
  sdktest::ConfigureProbe(path, config, nullptr, nullptr);
  std::string text = FormatReport(InspectPlugin(path));

  for (const char* line : {
           "exports: Load Unload Open Close Read Write Seek IOCTL\n",
           "missing: none\n",
           "load: returned 0, load error 0, ",
           "identifier: 0x80000001 (-2147483647 as printed in the status document)\n",
           "close key: 0x00001234",
           "  class 0x001: 0xffffffff\n",
           "  class 0x002: 0x00000000\n",
           "  class 0x020: 0x00001234\n",
           "  class 0x400: 0x02000002\n",
           "flags: Read no, Write yes, post-load call yes\n",
           "note: Read is exported, but the Read flag is 0",
           "verdict: accepted\n",
       }) {
    // Each text is searched for on its own, so the order of the lines is not checked. Entries
    // without a final newline leave the rest of their line open.
    EXPECT_NE(text.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << text;
  }
}

// Runs qorb-inspect with one argument (none when empty); output and status.
std::pair<int, std::string> RunInspect(const std::string& argument) {
  // The single quotes keep spaces in a path together, so the argument itself must not contain one.
  // Standard error is merged in because some expected texts may be printed there.
  std::string command =
      std::string(KORVID_INSPECT_EXE) + (argument.empty() ? "" : " '" + argument + "'") + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // The pipe is read to its end first: closing it early could kill the tool with SIGPIPE and
  // change the status.
  int status = pclose(pipe);
  // No InspectStatus is -1, so an abnormal end fails the comparison in every case.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(QorbInspect, ExitStatusAndReasonPerFile) {
  std::string dir = sdktest::TempDir();
  // The literal is split because a hex escape takes every hex digit that follows: in one piece,
  // the E of ELF would become part of \x7f.
  sdktest::WriteFile(dir + "/garbage.so",
                     "\x7f"
                     "ELF but not really");
  struct Case {
    std::string file;
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {KORVID_PROBE_SO, kInspectAccepted, "verdict: accepted\n"},
      {KORVID_PROBE_NOCLOSE_SO, kInspectAccepted, "missing: Unload Close\n"},
      {KORVID_PROBE_NOLOAD_SO, kInspectNoLoad, "verdict: rejected: no Load export\n"},
      {dir + "/garbage.so", kInspectNotLoadable, "loader: " + dir + "/garbage.so: "},
      {dir + "/absent.so", kInspectNotLoadable, "No such file"},
      {"", kInspectUsage, "usage: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto [status, output] = RunInspect(c.file);
    EXPECT_EQ(status, c.status) << output;
    EXPECT_NE(output.find(c.expected), std::string::npos) << output;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvid
