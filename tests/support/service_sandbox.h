// ServiceSandbox: an installed copy of the real executable for process tests:
// ROOT/bin/qorbserver with one probe plugin in ROOT/bin/plugins/ and a home
// directory ROOT/home of its own (where the single-instance lock lives);
// AddServicePlugin() adds the plugin that a test steers from outside.
// The probe has a fixed identity (0x10000) and no hooks: those would live in
// the test process, not in the service. KORVID_QORBSERVER is the built executable's path (a
// compile definition of the test target).
#ifndef KORVID_TESTS_SUPPORT_SERVICE_SANDBOX_H_
#define KORVID_TESTS_SUPPORT_SERVICE_SANDBOX_H_

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/plugin_sandbox.h"
#include "tests/support/service_process.h"

class ServiceSandbox {
 public:
  ServiceSandbox() {
    namespace fs = std::filesystem;
    fs::copy_file(KORVID_QORBSERVER, Executable());
    fs::copy_file(PluginSandbox::BuiltPluginDir() + "/probe_service.so",
                  box.PluginDir() + "/probe.so");
    fs::create_directories(Home());
  }

  // Adds the service plugin (tests/service_plugin) as plugins/service.so.
  void AddServicePlugin() {
    std::filesystem::copy_file(PluginSandbox::BuiltPluginDir() + "/service_plugin.so",
                               box.PluginDir() + "/service.so");
  }

  PluginSandbox box;
  std::string Executable() const { return box.BinDir() + "/qorbserver"; }
  std::string Home() const { return box.Root() + "/home"; }

  // Runs the executable by its absolute path with HOME set to the sandbox's.
  ServiceProcess::Options Command(const std::vector<std::string>& args,
                                  std::map<std::string, std::string> env = {}) const {
    ServiceProcess::Options options;
    options.executable = Executable();
    options.argv.push_back(Executable());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    env.emplace("HOME", Home());
    options.env = WithEnvironment(env);
    options.cwd = box.Root();
    return options;
  }
};

#endif  // KORVID_TESTS_SUPPORT_SERVICE_SANDBOX_H_
