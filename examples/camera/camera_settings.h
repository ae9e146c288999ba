// The camera's settings file, camera.conf in the core's settings folder:
//
//   # one line per input: a name, then what libavformat opens, then options
//   input = door rtsp://192.168.1.20/stream1 rtsp_transport=tcp
//   input = yard /srv/clips/yard.mp4
//   input = desk /dev/video0 format=v4l2 video_size=1280x720 framerate=25
//   input = push rtsp://127.0.0.1:8554/live rtsp_flags=listen
//   backlog_kib = 8192   # per stream: what may wait for a slow consumer
//   retry = 5            # seconds before a live input is opened again
//   timeout = 10         # seconds an open or a read of a live input may take
//
// Options of an input line, each key=value:
//   format=NAME   the input format (a device such as v4l2), instead of probing
//   pace=yes|no   read at the input's own rate (default: yes for files)
//   retry=N       reopen N seconds after a failure or an end (default: the
//                 global retry for live inputs, never for files)
//   timeout=N     seconds an open or a read may take, 0 for no limit (an
//                 input in listen mode waits for its peer without one)
//   anything else is handed to libavformat as an option of that input.
//
// An input's URL that is a plain path, or starts with "file:", is a file;
// anything else (a scheme such as rtsp://, or a device format) is live.
// Unless an input sets protocol_whitelist itself, it may use only the
// protocols of its own scheme ("file" for files): what an input contains
// (a playlist, a redirect) cannot make libavformat open a local file or
// another protocol.
#ifndef KORVID_EXAMPLES_CAMERA_CAMERA_SETTINGS_H_
#define KORVID_EXAMPLES_CAMERA_CAMERA_SETTINGS_H_

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

namespace camera {

struct InputSettings {
  std::string name;
  std::string url;
  std::string format;  // empty: probe
  // Handed to libavformat, protocol_whitelist among them.
  std::vector<std::pair<std::string, std::string>> options;
  bool live = false;
  bool pace = false;
  bool listen = false;  // waits for a peer to connect
  int retrySeconds = 0;
  int timeoutSeconds = 0;
};

struct CameraSettings {
  std::vector<InputSettings> inputs;
  size_t backlogBytes = 8u << 20;
};

// Reads a settings file. Lines that cannot be used are skipped and
// described in *problems ("line 3: ..."); the rest is used.
void ReadCameraSettings(FILE* file, CameraSettings* settings, std::vector<std::string>* problems);

// The protocols an input of this URL may use unless it says otherwise.
std::string DefaultProtocols(const std::string& url, bool file);

// The URL as log lines show it: a password in it replaced by "***"
// ("rtsp://admin:***@10.0.0.5/live").
std::string ShownUrl(const std::string& url);

}  // namespace camera

#endif  // KORVID_EXAMPLES_CAMERA_CAMERA_SETTINGS_H_
