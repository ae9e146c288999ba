// What the inspector reads from a file before it lets the loader near it.
#include "sdk/inspect/plugin_file.h"

#include <elf.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sdk/sdk_test_util.h"

namespace korvid {
namespace {

// The first bytes of an ELF file of the given class and machine.
std::string ElfHeader(int elfClass, int machine, int data = ELFDATA2LSB) {
  // 64 bytes are more than the 20 that CheckPluginFile reads, so these headers never count as cut
  // short.
  std::string header(64, '\0');
  memcpy(&header[0], ELFMAG, SELFMAG);
  header[EI_CLASS] = static_cast<char>(elfClass);
  header[EI_DATA] = static_cast<char>(data);
  header[EI_VERSION] = EV_CURRENT;
  header[EI_NIDENT] = ET_DYN;
  // e_machine lies at offsets 18 and 19. EM_AARCH64 is 183, or 0xB7: little-endian data puts 0xB7
  // at 18 and 0 at 19, big-endian data the other way round.
  const int low = data == ELFDATA2LSB ? 2 : 3, high = data == ELFDATA2LSB ? 3 : 2;
  header[EI_NIDENT + low] = static_cast<char>(machine & 0xFF);
  header[EI_NIDENT + high] = static_cast<char>(machine >> 8);
  return header;
}

TEST(PluginFile, ForeignBuildsAreToldApartFromTheHeader) {
  const bool wide = sizeof(void*) == 8;
  const int ownClass = wide ? ELFCLASS64 : ELFCLASS32;
  const int ownMachine = wide ? EM_X86_64 : EM_386;
  struct Case {
    std::string header;
    std::string build;  // "" when the header is left to the loader
    bool fits;
  };
  // The big-endian AArch64 row guards the byte order: read as little-endian, its machine would be
  // 0xB700 and the build "ELF machine 46848". The last two rows are shorter than 20 bytes, so both
  // build and problem must stay empty.
  const Case cases[] = {
      {ElfHeader(ownClass, ownMachine), OwnBuild(), true},
      {ElfHeader(ELFCLASS32, EM_386), "32-bit x86", !wide},
      {ElfHeader(ELFCLASS64, EM_X86_64), "64-bit x86-64", wide},
      {ElfHeader(ownClass, EM_AARCH64), wide ? "64-bit AArch64" : "32-bit AArch64", false},
      {ElfHeader(ownClass, EM_AARCH64, ELFDATA2MSB), wide ? "64-bit AArch64" : "32-bit AArch64",
       false},
      {"#!/bin/sh\n", "", true},  // not ELF: the loader's text says what it is
      {std::string(ELFMAG, 4), "", true},
  };
  std::string dir = sdktest::TempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    sdktest::WriteFile(dir + "/p.so", c.header);
    PluginFile file = CheckPluginFile(dir + "/p.so");
    EXPECT_EQ(file.build, c.build);
    EXPECT_EQ(file.problem.empty(), c.fits) << file.problem;
  }
  std::filesystem::remove_all(dir);
}

// A file of more than 2 GiB (sparse: it takes no room) is looked at like any
// other, also by a 32-bit build: without 64-bit file offsets its stat fails
// with EOVERFLOW.
TEST(PluginFile, LargeFilesAreReadInEitherWordSize) {
  std::string dir = sdktest::TempDir();
  const std::string path = dir + "/large.so";
  const bool wide = sizeof(void*) == 8;
  sdktest::WriteFile(path, ElfHeader(wide ? ELFCLASS64 : ELFCLASS32, wide ? EM_X86_64 : EM_386));
  std::error_code error;
  std::filesystem::resize_file(path, 3ull << 30, error);
  if (error) GTEST_SKIP() << "no sparse 3 GiB file here: " << error.message();
  PluginFile file = CheckPluginFile(path);
  EXPECT_EQ(file.problem, "");
  EXPECT_EQ(file.build, OwnBuild());
  std::filesystem::remove_all(dir);
}

TEST(PluginFile, OnlyRegularFilesOwnedAndWritableByRootAlone) {
  std::string dir = sdktest::TempDir();
  const std::string so = dir + "/p.so";
  // One byte is no ELF header, so the file passes the header check without a problem and only the
  // ownership rules show in the result.
  sdktest::WriteFile(so, "x");
  ASSERT_EQ(mkfifo((dir + "/fifo.so").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/dir.so").c_str(), 0700), 0);
  struct Case {
    std::string path;
    mode_t mode;  // 0: leave it
    uid_t owner;  // -1: leave it
    std::string problem, rootRule;
  };
  const uid_t me = geteuid();
  // The row with mode 0646 and owner 1000 breaks two rules and expects the owner to be named,
  // because ownership is tested before the mode bits.
  const Case cases[] = {
      {so, 0644, 0, "", me == 0 ? "" : "owned by uid " + std::to_string(me) + ", not by root"},
      {so, 0664, 0, "", me == 0 ? "writable by group or others (mode 0664)" : "owned by uid"},
      {so, 0646, 1000, "", "owned by uid 1000, not by root"},
      {dir + "/fifo.so", 0, static_cast<uid_t>(-1), "a FIFO, not a regular file", ""},
      {dir + "/dir.so", 0, static_cast<uid_t>(-1), "a directory, not a regular file", ""},
      {dir + "/absent.so", 0, static_cast<uid_t>(-1), "cannot be read: No such file or directory",
       ""},
      // Root's own file behind a link that someone else may point elsewhere.
      {dir + "/link.so", 0644, 0, "", me == 0 ? "a symbolic link owned by uid 1000" : "a symbolic"},
  };
  // The relative target is resolved in the link's own folder, so the link leads to the p.so beside
  // it.
  ASSERT_EQ(symlink("p.so", (dir + "/link.so").c_str()), 0);
  if (me == 0) {
    // lchown changes the link itself; chown would follow it and give away p.so instead.
    ASSERT_EQ(lchown((dir + "/link.so").c_str(), 1000, 1000), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.mode));
    if (c.owner == 1000 && me != 0) continue;  // only root can give a file away
    if (c.mode != 0) {
      ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    }
    // The rows share p.so and depend on their order. As root, an earlier row gives it to uid 1000;
    // the link row's chmod and chown follow the link and restore mode 0644 and owner root, so only
    // the link's owner is left to object to.
    if (c.owner != static_cast<uid_t>(-1) && me == 0) {
      ASSERT_EQ(chown(c.path.c_str(), c.owner, 0), 0);
    }
    PluginFile file = CheckPluginFile(c.path);
    EXPECT_EQ(file.problem, c.problem);
    // Only the beginning is compared, so a row may give a shortened text. An empty expectation
    // would match anything, which is why the next check compares emptiness as well.
    EXPECT_EQ(file.rootRule.substr(0, c.rootRule.size()), c.rootRule);
    EXPECT_EQ(file.rootRule.empty(), c.rootRule.empty()) << file.rootRule;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvid
