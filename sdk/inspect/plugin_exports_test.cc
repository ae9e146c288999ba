// The exports the inspector reads from a plugin's dynamic symbol table.
#include "sdk/inspect/plugin_exports.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/sdk_test_util.h"

namespace korvid {
namespace {

TEST(PluginExports, BeyondTheEntryPointsInEitherWordSize) {
  const std::string dir = sdktest::TempDir();
  sdktest::WriteFile(dir + "/text.so", "not an ELF file");
  sdktest::WriteFile(dir + "/short.so", std::string("\x7f"
                                                    "ELF\x02\x01",
                                                    6));
  // Each symbol by its short name, and whether it is weak.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, bool>> extra;
  };
  const Case cases[] = {
      {"hidden visibility: the entry points alone", KORVID_FLAGS_ONLY_SO, {}},
      {"the probe's control functions",
       KORVID_PROBE_SO,
       {{"ProbeCoreCallback", false}, {"ProbeSetup", false}}},
      // The plugin's own function, and the weak copy of the standard
      // library's template it instantiated.
      {"C++",
       KORVID_EXPORTS_SO,
       {{"fixture::Helper", false}, {"std::vector<...>::_M_realloc_insert<...>", true}}},
      // Load, Read and Write only, in the other word size's table.
      {"the other word size", KORVID_FOREIGN_WORD_SO, {}},
      {"not ELF", dir + "/text.so", {}},
      {"cut short", dir + "/short.so", {}},
      {"missing", dir + "/absent.so", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, bool>> extra;
    for (const ExportedSymbol& symbol : ExtraExports(c.path)) {
      extra.emplace_back(ShortName(symbol.name), symbol.weak);
    }
    std::sort(extra.begin(), extra.end());
    EXPECT_EQ(extra, c.extra);
  }
  EXPECT_EQ(Demangled("_ZN7fixture6HelperEi"), "fixture::Helper(int)");
  EXPECT_EQ(Demangled("ProbeSetup"), "ProbeSetup");
  // What a C++ plugin built without -fvisibility-inlines-hidden exports.
  EXPECT_EQ(ShortName("_ZNSt6vectorIiSaIiEE17_M_realloc_insertIJRKiEEEvN9__gnu_cxx17__normal_"
                      "iteratorIPiS1_EEDpOT_"),
            "std::vector<...>::_M_realloc_insert<...>");
  EXPECT_EQ(ShortName("_ZN7fixture6HelperEi"), "fixture::Helper");
  EXPECT_EQ(ShortName("ProbeSetup"), "ProbeSetup");
  EXPECT_EQ(ShortName("_ZnwmPv"), "operator new");
  EXPECT_EQ(ShortName("_ZN7fixture4PoolnwEm"), "fixture::Pool::operator new");
  // A return type of "decltype (...)", whose parentheses are not the parameters.
  constexpr const char* kMiterBase =
      "_ZSt12__miter_baseIN9__gnu_cxx17__normal_iteratorIPiSt6vectorIiSaIiEEEEEDTcl12__miter_"
      "basecldtfp_4baseEEESt13move_iteratorIT_E";
  EXPECT_EQ(ShortName(kMiterBase), "std::__miter_base<...>");
  struct Library {
    ExportedSymbol symbol;
    bool library;
  };
  const Library library[] = {
      {{"_ZnwmPv", true}, true},
      {{"_ZNSt6vectorIiSaIiEE9push_backERKi", true}, true},
      {{"_ZNSt6vectorIiSaIiEE9push_backERKi", false}, false},  // strong: defined here
      {{"_ZN7fixture6HelperEi", true}, false},
      {{"Helper", true}, false},
      {{kMiterBase, true}, true},
  };
  for (const Library& l : library) {
    EXPECT_EQ(FromStandardLibrary(l.symbol), l.library) << l.symbol.name << " " << l.symbol.weak;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvid
