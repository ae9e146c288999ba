// The crash report's code map, with real libraries: every library the loader
// records is named by the addresses of its code, past the map's static first
// chunk too, and a closed library's addresses go to the library that the
// dynamic loader maps over them next. A binary of its own: the map is the
// process's.
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/plugin_code_map.h"
#include "tests/support/plugin_sandbox.h"

namespace {

namespace fs = std::filesystem;

struct Opened {
  std::string name;
  void* handle = nullptr;
  uintptr_t code = 0;  // the address of its Load
};

// Copies the built storm plugin under name, opens and records it.
Opened OpenCopy(PluginSandbox& box, const std::string& name) {
  Opened library;
  library.name = name;
  const std::string path = box.PluginDir() + "/" + name;
  fs::copy_file(PluginSandbox::BuiltPluginDir() + "/storm_plugin.so", path);
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    ADD_FAILURE() << dlerror();
    return library;
  }
  EXPECT_TRUE(RecordPluginCode(library.handle, wxString::FromUTF8(name.c_str()))) << name;
  library.code = reinterpret_cast<uintptr_t>(dlsym(library.handle, "Load"));
  return library;
}

void Close(Opened& library) {
  ForgetPluginCode(library.handle);
  dlclose(library.handle);
  library.handle = nullptr;
}

// The libraries whose code the map does not name after them; empty when all are.
std::string Misnamed(const std::vector<Opened>& libraries) {
  std::string wrong;
  for (const Opened& library : libraries) {
    const char* name = PluginAtAddress(library.code);
    if (name == nullptr || library.name != name) {
      wrong += library.name + " as " + (name != nullptr ? name : "nothing") + "; ";
    }
  }
  return wrong;
}

TEST(PluginCodeMap, NamesEveryRecordedLibraryAndGivesClosedAddressesToTheNextOne) {
  PluginSandbox box;
  std::vector<Opened> first;
  for (size_t i = 0; i < kPluginCodeChunkEntries + 50; ++i) {
    first.push_back(OpenCopy(box, "first" + std::to_string(i) + ".so"));
  }
  EXPECT_EQ(Misnamed(first), "");

  // Closed, then as many others opened: where one of them now holds a closed
  // library's code address, the closed one is no longer named for it (the new
  // one is, if its code is there, or nobody, if its data is); where none
  // does, the closed library's entry still names the address (a thread it
  // left behind).
  std::vector<Opened> closed(first.begin(), first.begin() + 100);
  for (Opened& library : closed) Close(library);
  std::vector<Opened> second;
  for (size_t i = 0; i < closed.size(); ++i) {
    second.push_back(OpenCopy(box, "second" + std::to_string(i) + ".so"));
  }
  EXPECT_EQ(Misnamed(second), "");
  size_t taken = 0;
  for (const Opened& gone : closed) {
    Dl_info info;
    const bool mapped =
        dladdr(reinterpret_cast<void*>(gone.code), &info) != 0 && info.dli_fname != nullptr;
    const char* name = PluginAtAddress(gone.code);
    const std::string named = name != nullptr ? name : "nothing";
    if (!mapped) {
      EXPECT_EQ(named, gone.name);
      continue;
    }
    ++taken;
    const std::string holder = fs::path(info.dli_fname).filename().string();
    EXPECT_TRUE(named == holder || named == "nothing")
        << gone.name << "'s code address, now in " << holder << ", is named as " << named;
  }
  // The dynamic loader maps a library of the same size where the last closed
  // one was, so the replacing case is not left untried.
  EXPECT_GT(taken, 0u);
  EXPECT_EQ(Misnamed(std::vector<Opened>(first.begin() + 100, first.end())), "");

  for (Opened& library : first) {
    if (library.handle != nullptr) Close(library);
  }
  for (Opened& library : second) Close(library);
}

}  // namespace
