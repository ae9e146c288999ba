// FFmpeg's own messages, written where the core logs (plugin_log.h) as
// debug lines, so that an operator who raises the level to 7 sees them
// beside the plugin's own lines, and nobody else does.
//
// FFmpeg has one log callback for the whole process. A plugin that sets it
// must put the default back before its library is unmapped, or FFmpeg calls
// into freed code: Install in Load, Remove in Unload (both on the main
// thread). With two plugins that both do so, the last one to load is the
// one whose function runs; it writes under the name "ffmpeg" either way.
#ifndef KORVID_EXAMPLES_VIDEO_FFMPEG_LOG_H_
#define KORVID_EXAMPLES_VIDEO_FFMPEG_LOG_H_

namespace video {

void InstallFfmpegLog();
void RemoveFfmpegLog();

}  // namespace video

#endif  // KORVID_EXAMPLES_VIDEO_FFMPEG_LOG_H_
