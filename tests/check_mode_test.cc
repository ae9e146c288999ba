// -t/--check through the real executable: a good installation, also while
// its core runs, and a broken one, whose core.xml the check never touches.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/operator_support.h"
#include "tests/support/service_plugin_folder.h"
#include "tests/support/service_process.h"
#include "tests/support/service_sandbox.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void ExpectLines(const std::string& out, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    EXPECT_NE(std::string::npos, out.find(line + "\n")) << line << "\n---\n" << out;
  }
}

// Every plugin loads and the setting is valid: 0, also beside the running
// core of the same installation, which keeps running and answering.
TEST(CheckModeTest, AGoodInstallationPassesBesideItsRunningCore) {
  ServiceSandbox service;
  service.AddServicePlugin();
  ServicePluginFolder folder(service.box.Root() + "/plugin");
  service.box.AddFile("core.xml", "<Qorb><Memory Throttling=\"0\"/></Qorb>");
  ServiceProcess core(service.Command({"-f"}, folder.Env()));
  ASSERT_TRUE(core.WaitForStderr("Successfully started")) << core.Err();

  const std::string bin = fs::canonical(service.box.BinDir()).string();
  for (const char* check : {"-t", "--check"}) {
    SCOPED_TRACE(check);
    const Finished result = RunToEnd(service, {check});
    EXPECT_EQ(0, result.status) << result.out << result.err;
    ExpectLines(result.out, {"settings " + bin + "/core.xml: memory not watched",
                             "plugin probe.so: loaded, ID 0x00010000, Load took 0 ms",
                             "plugin service.so: loaded, ID 0x004B0001, Load took 0 ms",
                             "ok: 2 of 2 plugin files would load; the setting is valid"});
  }
  EXPECT_EQ(0, RunToEnd(service, {"--status"}).status);
  // The check loaded the service plugin without Open: only the core's own
  // Open is in its log.
  EXPECT_EQ("Open\n", folder.Read("calls"));
  SendSignal(core.Pid(), SIGTERM);
  ASSERT_TRUE(core.Wait());
  EXPECT_EQ(0, core.ExitStatus()) << core.Err();
}

// Each problem is named with what the start would do, a crashing plugin
// included; core.xml is left exactly as it was.
TEST(CheckModeTest, ABrokenInstallationIsReportedAndLeftAlone) {
  ServiceSandbox service;
  const std::string plugins = service.box.PluginDir();
  const std::string built = PluginSandbox::BuiltPluginDir();
  fs::copy_file(built + "/probe_service.so", plugins + "/again.so");  // the same identifier
  fs::copy_file(built + "/probe_noload.so", plugins + "/noload.so");
  fs::copy_file(built + "/service_plugin.so", plugins + "/crash.so");
  fs::copy_file(built + "/probe_service.so", plugins + "/off.so.off");
  service.box.AddFile("plugins/notes.txt", "not a plugin");
  // Holds ".so" but not ".so.": the loader says nothing of it, nor does the check.
  service.box.AddFile("plugins/control.sock", "not a plugin");
  const std::string broken = "<Qorb><Memory Throttling=\"0\"></Qorb>";
  service.box.AddFile("core.xml", broken);
  const std::string file = fs::canonical(service.box.BinDir()).string() + "/core.xml";
  struct stat before;
  ASSERT_EQ(0, stat(file.c_str(), &before));

  const Finished result = RunToEnd(service, {"--check"}, {{"SERVICE_PLUGIN_CRASH_INIT", "1"}});
  EXPECT_EQ(1, result.status) << result.out << result.err;
  EXPECT_NE(std::string::npos, result.out.find("settings " + file + ": "));
  EXPECT_NE(std::string::npos, result.out.find("; the start would watch memory (the default)\n"));
  ExpectLines(result.out, {"plugin noload.so: skipped: no Load export",
                           "plugin off.so.off: passed over: not named *.so",
                           "problems: 1 of 4 plugin files would load; the setting is not valid"});
  // Under the sanitizers the crash ends the child with their exit status
  // instead of the signal.
  const std::string crashed = "plugin crash.so: refused: ";
  const size_t at = result.out.find(crashed);
  ASSERT_NE(std::string::npos, at) << result.out;
  const std::string line = result.out.substr(at, result.out.find('\n', at) - at);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_NE(std::string::npos, line.find("; the start would fail the same way")) << line;
#else
  EXPECT_EQ(crashed +
                "it crashed with signal 11 (Segmentation fault) while it was loaded; the "
                "start would fail the same way",
            line);
#endif
  // Directory order decides which of the two copies comes first.
  const bool probeFirst = result.out.find("plugin probe.so: loaded") != std::string::npos;
  EXPECT_NE(std::string::npos,
            result.out.find(probeFirst ? "plugin again.so: refused: identifier 0x00010000 "
                                         "already loaded from probe.so\n"
                                       : "plugin probe.so: refused: identifier 0x00010000 "
                                         "already loaded from again.so\n"))
      << result.out;
  EXPECT_EQ(std::string::npos, result.out.find("notes.txt"));
  EXPECT_EQ(std::string::npos, result.out.find("control.sock")) << result.out;

  EXPECT_EQ(broken, ReadFile(file));
  struct stat after;
  ASSERT_EQ(0, stat(file.c_str(), &after));
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(file + ".bad"));
}

}  // namespace
