// The crash report's code map, with real libraries: every library the loader
// records is named by the addresses of its code, past the map's static first
// chunk too, and a closed library is named only where nothing has been mapped
// over its code since, by the loader or not. A binary of its own: the map is
// the process's.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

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

// Copies a built plugin (the storm plugin unless told) under name and opens
// it; records it unless told not to.
Opened OpenCopy(PluginSandbox& box, const std::string& name, bool record = true,
                const std::string& built = "storm_plugin.so") {
  Opened library;
  library.name = name;
  const std::string path = box.PluginDir() + "/" + name;
  fs::copy_file(PluginSandbox::BuiltPluginDir() + "/" + built, path);
  library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    ADD_FAILURE() << dlerror();
    return library;
  }
  if (record) {
    EXPECT_TRUE(RecordPluginCode(library.handle, wxString::FromUTF8(name.c_str()))) << name;
  }
  library.code = reinterpret_cast<uintptr_t>(dlsym(library.handle, "Load"));
  return library;
}

// As the loader closes a library: close it, then tell the map.
void Close(Opened& library) {
  dlclose(library.handle);
  ForgetPluginCode(library.handle);
  library.handle = nullptr;
}

bool PageMapped(uintptr_t address) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident;
  return mincore(reinterpret_cast<void*>(address & ~(page - 1)), page, &resident) == 0;
}

std::string NameAt(uintptr_t address) {
  const char* name = PluginAtAddress(address);
  return name != nullptr ? name : "nothing";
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
  // one is, if its code is there, or nobody, if its data is); where nothing
  // is mapped, the closed library's entry still names the address (a thread
  // it left behind).
  std::vector<Opened> closed(first.begin(), first.begin() + 100);
  for (Opened& library : closed) Close(library);
  std::vector<Opened> second;
  for (size_t i = 0; i < closed.size(); ++i) {
    second.push_back(OpenCopy(box, "second" + std::to_string(i) + ".so"));
  }
  EXPECT_EQ(Misnamed(second), "");
  size_t taken = 0;
  for (const Opened& gone : closed) {
    const std::string named = NameAt(gone.code);
    if (!PageMapped(gone.code)) {
      EXPECT_EQ(named, gone.name);
      continue;
    }
    Dl_info info;
    const bool inLibrary =
        dladdr(reinterpret_cast<void*>(gone.code), &info) != 0 && info.dli_fname != nullptr;
    const std::string holder =
        inLibrary ? fs::path(info.dli_fname).filename().string() : "an anonymous mapping";
    taken += inLibrary ? 1 : 0;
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

// A library the loader never recorded (another plugin's dependency, a module
// the system loads) mapped where a closed plugin's code was: its code is not
// the closed plugin's. A plugin library that stays mapped after its close is
// still named.
TEST(PluginCodeMap, NamesAClosedLibraryOnlyWhileNothingIsMappedOverIt) {
  PluginSandbox box;
  Opened gone = OpenCopy(box, "gone.so");
  const uintptr_t code = gone.code;
  Close(gone);
  ASSERT_FALSE(PageMapped(code));
  EXPECT_EQ("gone.so", NameAt(code)) << "a thread left behind runs into the unmapped code";

  // The dynamic loader puts a library of the same size into the hole the
  // last one of that size left; a few tries allow for a mapping made there
  // meanwhile by another thread.
  std::vector<Opened> unrecorded;
  for (int i = 0; i < 8 && (unrecorded.empty() || unrecorded.back().code != code); ++i) {
    unrecorded.push_back(OpenCopy(box, "unrecorded" + std::to_string(i) + ".so", false));
  }
  ASSERT_EQ(code, unrecorded.back().code) << "no copy was mapped at the closed library's place";
  EXPECT_EQ("nothing", NameAt(unrecorded.back().code));
  for (Opened& library : unrecorded) dlclose(library.handle);

  Opened kept = OpenCopy(box, "kept.so", true, "probe_nodelete.so");
  Close(kept);
  ASSERT_TRUE(PageMapped(kept.code)) << "the library should have stayed mapped";
  EXPECT_EQ("kept.so", NameAt(kept.code));
}

}  // namespace
