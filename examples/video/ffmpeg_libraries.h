// Keeps FFmpeg's libraries in the process once a plugin has loaded them.
//
// When the core unloads the camera or the recorder, the dynamic loader would
// unload libavformat, libavcodec and libavutil with it, and the libraries
// they use. Some of those allocate memory when they are loaded and keep it
// for as long as the process lives; unloaded, it is lost (the leak checker
// reports it), and a later load of a plugin on FFmpeg allocates it again.
// Marked RTLD_NODELETE, the libraries stay, as they do in a program that
// links them. Call from Load (main thread); the plugin itself still unloads.
#ifndef KORVID_EXAMPLES_VIDEO_FFMPEG_LIBRARIES_H_
#define KORVID_EXAMPLES_VIDEO_FFMPEG_LIBRARIES_H_

namespace video {

void KeepFfmpegLoaded();

}  // namespace video

#endif  // KORVID_EXAMPLES_VIDEO_FFMPEG_LIBRARIES_H_
