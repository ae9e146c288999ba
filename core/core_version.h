// The core's version as text, "8.2.1.107318": the form the status document
// shows and --version prints.
#ifndef KORVID_CORE_CORE_VERSION_H_
#define KORVID_CORE_CORE_VERSION_H_

#include <stdio.h>

#include <string>

#include "core/core.h"

inline std::string CoreVersionText() {
  char version[64];
  snprintf(version, sizeof version, "%d.%d.%d.%d", kCoreVersion[0], kCoreVersion[1],
           kCoreVersion[2], kCoreVersion[3]);
  return version;
}

#endif  // KORVID_CORE_CORE_VERSION_H_
