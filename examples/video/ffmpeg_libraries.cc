#include "video/ffmpeg_libraries.h"

#include <dlfcn.h>

extern "C" {
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

namespace video {

void KeepFfmpegLoaded() {
  static const char* const kLibraries[] = {
      "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
      "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
      "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
  };
  for (const char* library : kLibraries) {
    // Already loaded with the plugin: RTLD_NOLOAD only marks it. The
    // reference this takes is never given back.
    dlopen(library, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace video
