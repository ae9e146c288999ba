/*
 * Judges a plugin file from its metadata and the first bytes of its ELF header, before the dynamic
 * loader sees it. CheckPluginFile looks at the file type, then at ownership and mode, then at
 * class and machine, and gives its answers as text in which an empty string means no objection.
 * When the file is for another architecture, it also looks for that architecture's copy of this
 * tool, whose place is worked out from the folder of the running executable.
 */
#include "sdk/inspect/plugin_file.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pt/file_kind.h"

namespace korvid {
namespace {

#if defined(__x86_64__)
constexpr int kOwnMachine = EM_X86_64;
#elif defined(__i386__)
constexpr int kOwnMachine = EM_386;
#elif defined(__aarch64__)
constexpr int kOwnMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr int kOwnMachine = EM_ARM;
#else
constexpr int kOwnMachine = -1;  // unknown here: only the class is compared
#endif
constexpr int kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// A class that is neither 32 nor 64 bits adds no prefix, and an unlisted machine is given by
// number, so each header gets some text.
std::string Describe(int elfClass, int machine) {
  std::string text = elfClass == ELFCLASS64 ? "64-bit " : elfClass == ELFCLASS32 ? "32-bit " : "";
  switch (machine) {
    case EM_386:
      return text + "x86";
    case EM_X86_64:
      return text + "x86-64";
    case EM_AARCH64:
      return text + "AArch64";
    case EM_ARM:
      return text + "ARM";
    default:
      return text + "ELF machine " + std::to_string(machine);
  }
}

// The multiarch folder name of a class and machine, or "".
std::string Triplet(int elfClass, int machine) {
  switch (machine) {
    case EM_386:
      return "i386-linux-gnu";
    case EM_X86_64:
      // A 32-bit class with the x86-64 machine is the x32 ABI, which has a multiarch folder of its
      // own.
      return elfClass == ELFCLASS32 ? "x86_64-linux-gnux32" : "x86_64-linux-gnu";
    case EM_AARCH64:
      return "aarch64-linux-gnu";
    case EM_ARM:
      return "arm-linux-gnueabihf";
    default:
      return "";
  }
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string OwnBuild() { return Describe(kOwnClass, kOwnMachine); }

std::string OwnFolder() {
  char self[PATH_MAX];
  // readlink does not terminate its result; asking for one byte less than the buffer leaves room
  // for the zero written below.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return ".";
  self[length] = '\0';
  const std::string path(self);
  return path.substr(0, path.rfind('/'));
}

std::string InspectorFor(int elfClass, int machine) {
  const std::string triplet = Triplet(elfClass, machine);
  if (triplet.empty()) return "";
  // This tool is <prefix>/bin/qorb-inspect or <prefix>/lib/<triplet>/korvid/qorb-inspect.
  std::string prefix = OwnFolder();
  if (EndsWith(prefix, "/bin")) {
    // "/usr/bin" loses its last four characters and leaves "/usr".
    prefix.resize(prefix.size() - 4);
  } else if (EndsWith(prefix, "/korvid") && prefix.find("/lib/") != std::string::npos) {
    // "/usr/lib/x86_64-linux-gnu/korvid" also leaves "/usr". The last "/lib/" is taken, so a
    // prefix that itself contains such a part stays whole.
    prefix.resize(prefix.rfind("/lib/"));
  } else {
    return "";
  }
  const std::string inspector = prefix + "/lib/" + triplet + "/korvid/qorb-inspect";
  return access(inspector.c_str(), X_OK) == 0 ? inspector : "";
}

PluginFile CheckPluginFile(const std::string& path) {
  PluginFile file;
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    file.problem =
        "cannot be read: " + std::string(strerror(errno));  // NOLINT(concurrency-mt-unsafe)
    return file;
  }
  // Settled before the open below, so no folder, FIFO or device is opened as a plugin.
  if (!S_ISREG(status.st_mode)) {
    file.problem = std::string(pt::FileKind(status.st_mode)) + ", not a regular file";
    return file;
  }
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  struct stat link;
  // The link is looked at before its target, since stat has already followed it and would show
  // only the target's owner. rootRule is filled whoever runs the tool; InspectPlugin decides
  // whether it refuses or merely warns.
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != 0) {
    // Whoever owns the link can point it elsewhere.
    file.rootRule = "a symbolic link owned by uid " + std::to_string(link.st_uid) + ", not by root";
  } else if (status.st_uid != 0) {
    file.rootRule = "owned by uid " + std::to_string(status.st_uid) + ", not by root";
  } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Reached only when the file belongs to root, so a foreign owner hides a loose mode: one rule
    // is reported at a time.
    file.rootRule = std::string("writable by group or others (mode ") + mode + ")";
  }

  // A header that is not ELF, or is cut short, is left to the loader, whose
  // text says what is wrong with it.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    file.problem =
        "cannot be read: " + std::string(strerror(errno));  // NOLINT(concurrency-mt-unsafe)
    return file;
  }
  // Twenty bytes: the 16 of e_ident, two of e_type and two of e_machine. These fields lie at the
  // same offsets in both classes, so the class need not be known before reading.
  unsigned char header[EI_NIDENT + 4];
  const ssize_t got = read(fd, header, sizeof header);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof header) || memcmp(header, ELFMAG, SELFMAG) != 0) {
    return file;
  }
  const int elfClass = header[EI_CLASS];
  // e_machine follows e_ident and e_type in both classes, in the file's byte order.
  const bool little = header[EI_DATA] == ELFDATA2LSB;
  // AArch64 is machine 183, or 0xB7: a little-endian file holds the bytes B7 00, a big-endian one
  // 00 B7, and both give 183 here.
  const int machine = little ? header[EI_NIDENT + 2] | (header[EI_NIDENT + 3] << 8)
                             : (header[EI_NIDENT + 2] << 8) | header[EI_NIDENT + 3];
  file.build = Describe(elfClass, machine);
  const bool machineFits = kOwnMachine < 0 || machine == kOwnMachine;
  // The class is compared as well as the machine, because an x32 file has the x86-64 machine
  // number and still does not fit a 64-bit process.
  if (elfClass != kOwnClass || !machineFits) {
    file.problem = "built for " + file.build + ", which a " + OwnBuild() + " core cannot load";
    const std::string other = InspectorFor(elfClass, machine);
    if (!other.empty()) file.problem += "; inspect it with " + other;
  }
  return file;
}

}  // namespace korvid
