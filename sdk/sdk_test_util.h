// Helpers for the SDK's own tests: scratch folders, fresh copies of built
// plugins (each copy is a library of its own, with its own static state) and
// the probe plugin's control functions.
#ifndef KORVID_SDK_SDK_TEST_UTIL_H_
#define KORVID_SDK_SDK_TEST_UTIL_H_

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/probe/probe_control.h"

namespace sdktest {

inline std::string TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvid-sdk-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

inline void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// Copies a built .so into a new scratch folder as `name`.
inline std::string FreshCopy(const std::string& built, const std::string& name) {
  std::string path = TempDir() + "/" + name;
  std::filesystem::copy_file(built, path);
  return path;
}

inline ProbeConfig ProbeIdentity(uint32_t pluginId) {
  ProbeConfig config;
  memset(&config, 0, sizeof config);
  config.pluginId = pluginId;
  return config;
}

// dlopens the probe copy (a later dlopen of the same path, by a host, gets the
// same library) and returns one of its control functions. The handle is kept
// on purpose: the library must stay mapped while the test uses it.
template <typename Fn>
Fn ProbeSymbol(const std::string& path, const char* name) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    ADD_FAILURE() << dlerror();
    return nullptr;
  }
  return reinterpret_cast<Fn>(dlsym(library, name));
}

inline void ConfigureProbe(const std::string& path, const ProbeConfig& config, ProbeHook hook,
                           void* context) {
  ProbeSymbol<ProbeSetupFn>(path, "ProbeSetup")(&config, hook, context);
}

inline ProbeCoreCallbackFn ProbeCallbackOf(const std::string& path) {
  return ProbeSymbol<ProbeCoreCallbackFn>(path, "ProbeCoreCallback");
}

}  // namespace sdktest

#endif  // KORVID_SDK_SDK_TEST_UTIL_H_
