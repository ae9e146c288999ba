// camera: a video source for the Korvid core. It opens every input named in
// camera.conf (camera_settings.h) with libavformat (a file, played at its
// own pace; an rtsp:// camera; a v4l2 device through libavdevice, opened
// only when an input needs it), each on a
// thread of its own, and streams its packets, without decoding them, to
// every consumer that asks (video_events.h).
//
// Entry points and their threads:
//   Load    main thread: reads camera.conf, makes the inputs, subscribes to
//           REQUEST broadcasts (class 0x1) and takes Read calls.
//   Open    main thread: starts one thread per input.
//   Read    a call thread per REQUEST: streams one input to the asker until
//           the input is finished, the asker blocks the handle, or Close.
//           The start-up Read call is not used.
//   Close   main thread, before the recorder's (close key 1): stops the
//           inputs and waits for the streams to return.
//   Unload  main thread: frees the inputs.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavdevice/version_major.h>
#include <libavformat/avformat.h>
#include <libavutil/macros.h>
}

#include "camera/camera_input.h"
#include "camera/camera_settings.h"
#include "plugin_interface.h"
#include "plugin_log.h"
#include "plugin_settings.h"
#include "video/text.h"
#include "video/clock.h"
#include "video/ffmpeg_libraries.h"
#include "video/ffmpeg_log.h"
#include "video_events.h"

namespace {

constexpr const char* kName = "camera";
// The close key (the mask of class 0x20): larger than the recorder's 0, so
// the core closes the camera first. Its streams stop before the recorder
// closes its files, and what they still held is counted as not sent rather
// than as refused by a stopping core. The camera takes no class-0x20
// events: it has no Write, and its Read ignores whatever is no REQUEST.
constexpr uint32_t kCloseKey = 1;
// How long Close waits for the streams, all together; one may wait in the
// core's flow control until its consumer lets go of a payload.
constexpr int64_t kStopNanos = 10 * video::kNanosPerSecond;

// Made in Load, destroyed in Unload, both on the main thread; Read calls
// use it in between (the core starts none before Load returns, and the
// thread hand-off orders them after it).
std::vector<std::unique_ptr<camera::CameraInput>>* inputs = nullptr;
// Set in Close: false when some stream was still in a call, so Unload must
// leave the inputs alone.
bool stopped = true;

// libavdevice, and with it some eighty libraries of device and desktop
// support, is opened only when an input names a format that libavformat
// does not have itself (v4l2 and the other devices): a camera of files and
// RTSP streams starts faster and maps far less without it. It stays open
// for the life of the process, as libavformat keeps its formats.
void OpenDevicesFor(const camera::CameraSettings& settings) {
  static bool opened = false;
  for (const camera::InputSettings& input : settings.inputs) {
    if (opened || input.format.empty() || av_find_input_format(input.format.c_str()) != nullptr) {
      continue;
    }
    const char* library = "libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR);
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    using RegisterAll = void (*)();
    RegisterAll registerAll =
        handle != nullptr ? reinterpret_cast<RegisterAll>(dlsym(handle, "avdevice_register_all"))
                          : nullptr;
    if (registerAll == nullptr) {
      KorvidLog(LOG_ERR, kName, "cannot open %s for the input format %s: %s", library,
                input.format.c_str(), dlerror());  // NOLINT(concurrency-mt-unsafe): Load's thread
      return;
    }
    registerAll();
    opened = true;
  }
}

void ReadSettings(KorvidCallback post) {
  char path[512];
  if (KorvidSettingsPath(path, sizeof path, kName) != 0) {
    KorvidLog(LOG_ERR, kName, "the settings folder's path is too long; no inputs");
    return;
  }
  FILE* file = fopen(path, "re");
  if (file == nullptr) {
    KorvidLog(errno == ENOENT ? LOG_WARNING : LOG_ERR, kName, "cannot read %s: %s; no inputs", path,
              video::ErrnoText(errno).c_str());
    return;
  }
  camera::CameraSettings settings;
  std::vector<std::string> problems;
  camera::ReadCameraSettings(file, &settings, &problems);
  fclose(file);
  for (const std::string& problem : problems) {
    KorvidLog(LOG_ERR, kName, "%s %s; the line is skipped", path, problem.c_str());
  }
  OpenDevicesFor(settings);
  for (camera::InputSettings& input : settings.inputs) {
    const uint32_t index = static_cast<uint32_t>(inputs->size());
    inputs->push_back(std::make_unique<camera::CameraInput>(index, std::move(input),
                                                            settings.backlogBytes, post));
  }
  KorvidLog(LOG_INFO, kName, "%zu inputs from %s", inputs->size(), path);
}

}  // namespace

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  try {
    video::KeepFfmpegLoaded();
    video::InstallFfmpegLog();
    inputs = new std::vector<std::unique_ptr<camera::CameraInput>>();
    ReadSettings(params->callback);
  } catch (const std::bad_alloc&) {
    KorvidLog(LOG_ERR, kName, "no memory for the inputs");
    delete inputs;
    inputs = nullptr;
    video::RemoveFfmpegLog();
    return 1;
  }
  info->pluginId = VIDEO_CAMERA_ID;
  KorvidSubscribeBroadcast(info, VIDEO_CLASS, VIDEO_CODE_REQUEST);
  info->masks[KorvidClassIndex(KORVID_CLASS_20)] = kCloseKey;
  info->readFlag = 1;
  return 0;
}

KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply) {
  (void)request;
  (void)reply;
  int failed = 0;
  for (auto& input : *inputs) {
    if (!input->Start()) ++failed;
  }
  return failed;
}

KORVID_EXPORT int Read(ReadRequest* request, ReadReply* reply) {
  (void)reply;
  // Every REQUEST has a handle and a payload; the start-up call has neither.
  if (KorvidIsStartupRead(request) || request->handle == 0 || request->payload == nullptr ||
      request->length < sizeof(VideoRequest)) {
    return 0;
  }
  VideoRequest ask;
  memcpy(&ask, request->payload, sizeof ask);
  if (ask.version != VIDEO_LAYOUT_VERSION || ask.camera != VIDEO_CAMERA_ID) return 0;
  if (ask.input >= inputs->size()) {
    KorvidLog(LOG_WARNING, kName, "a request for input %u, which does not exist", ask.input);
    return 0;
  }
  try {
    (*inputs)[ask.input]->Serve(request->handle);
  } catch (const std::bad_alloc&) {
    KorvidLog(LOG_ERR, kName, "%s: no memory for stream 0x%08x",
              (*inputs)[ask.input]->Name().c_str(), request->handle);
  }
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  stopped = true;
  // Every input stops first, then all get one deadline together.
  for (auto& input : *inputs) input->Stop();
  const int64_t deadline = video::MonotonicNanos() + kStopNanos;
  for (auto& input : *inputs) {
    if (!input->WaitForStreams(deadline)) {
      KorvidLog(LOG_WARNING, kName, "%s: a stream is still in the core's flow control",
                input->Name().c_str());
      stopped = false;
    }
  }
  return 0;
}

KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  (void)request;
  (void)reply;
  // A stream still inside a call keeps its input; the core keeps the
  // library loaded for it.
  if (stopped) {
    delete inputs;
    inputs = nullptr;
    video::RemoveFfmpegLog();
  }
  return 0;
}
