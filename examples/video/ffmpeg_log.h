// FFmpeg's own error messages, written where the core logs (plugin_log.h)
// as warnings under the name "ffmpeg", at most kLinesPerMinute a minute
// (the next line after a pause says how many were left out). They tell the
// operator more about an input that cannot be read ("moov atom not found")
// than the error code in the plugin's own line. FFmpeg's warnings and
// chatter are not written.
//
// FFmpeg has one log callback for the whole process. A plugin that sets it
// must put the default back before its library is unmapped, or FFmpeg calls
// into freed code: Install in Load, Remove in Unload (both on the main
// thread). With two plugins that both do so, the last one to load is the
// one whose function runs; any thread may call it.
#ifndef KORVID_EXAMPLES_VIDEO_FFMPEG_LOG_H_
#define KORVID_EXAMPLES_VIDEO_FFMPEG_LOG_H_

namespace video {

constexpr int kLinesPerMinute = 20;

void InstallFfmpegLog();
void RemoveFfmpegLog();

}  // namespace video

#endif  // KORVID_EXAMPLES_VIDEO_FFMPEG_LOG_H_
