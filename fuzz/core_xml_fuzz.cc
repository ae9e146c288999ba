// Fuzzes the reading of core.xml: any bytes in, a boolean out, and nothing
// else happens (no file is created, the same bytes give the same answer).
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "monitor/core_settings.h"

namespace {

// True when the working directory holds nothing but "." and "..".
bool WorkingDirEmpty() {
  DIR* dir = opendir(".");
  if (dir == nullptr) return false;
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) empty = false;
  }
  closedir(dir);
  return empty;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An empty scratch folder as the working directory, so that a parser that
  // writes core.xml (or anything else) is caught.
  char scratch[] = "/tmp/korvid-fuzz-xml-XXXXXX";
  if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const bool first = ParseThrottlingSetting(bytes);
  if (ParseThrottlingSetting(bytes) != first) abort();
  if (!WorkingDirEmpty()) abort();
  return 0;
}
