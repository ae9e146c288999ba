// recorder: records the camera's inputs (video_events.h) to files, stream
// copy, one file after the other per input (recorder_settings.h), under
// the core's state folder.
//
// Entry points and their threads:
//   Load    main thread: reads recorder.conf; subscribes to the camera's
//           queued events (class 0x1) and takes Write deliveries.
//   Open    main thread: starts the writer threads.
//   Write   the dispatcher thread: an OFFER is answered with a REQUEST
//           broadcast (a handle of ours for the input's stream); STREAM,
//           PACKET and END payloads of our own streams (by handle) are kept
//           and handed to the stream's writer, which releases each once it
//           is written; other consumers' streams are let go at once.
//           Nothing here waits for a disk.
//   Close   main thread: each writer writes what it holds, closes its
//           files (an MP4 file gets its index now) and ends.
//   Unload  main thread.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugin_interface.h"
#include "plugin_log.h"
#include "plugin_settings.h"
#include "recorder/recorder_settings.h"
#include "recorder/recording_writer.h"
#include "video/text.h"
#include "video/ffmpeg_libraries.h"
#include "video/ffmpeg_log.h"
#include "video/stream_layout.h"
#include "video_events.h"

namespace {

constexpr const char* kName = "recorder";
constexpr const char* kDefaultFolder = "recordings";

KorvidCallback corePost;  // set in Load, read on the dispatcher after it

// Made in Load, destroyed in Unload (main thread); used by Write between
// Open and Close, when the dispatcher runs. A stream's events all go to the
// writer its handle picks, so they stay in order.
std::vector<std::unique_ptr<recorder::RecordingWriter>>* writers = nullptr;

recorder::RecordingWriter& WriterOf(uint32_t handle) {
  return *(*writers)[handle % writers->size()];
}

// The streams asked for: (camera, input) -> handle, and the handles. The
// dispatcher adds in Write; the writer thread removes a stream that ended
// for good, so the camera's next OFFER of that input is answered again.
// Every subscriber of the camera's codes gets every stream, so Write keeps
// only the payloads of these handles: another consumer's stream is let go
// at once, never held back.
std::mutex askedLock;
std::map<std::pair<uint32_t, uint32_t>, uint32_t> asked;  // guarded by askedLock
std::set<uint32_t> ours;                                  // guarded by askedLock
uint32_t lastHandle = 0;                                  // guarded by askedLock

bool Ours(uint32_t handle) {
  std::lock_guard<std::mutex> guard(askedLock);
  return ours.count(handle) != 0;
}

// A handle that no stream of ours has: (our identifier << 16) | n.
uint32_t NextHandle() {
  for (uint32_t tries = 0; tries < 0xFFFF; ++tries) {
    lastHandle = lastHandle % 0xFFFF + 1;
    const uint32_t handle = (VIDEO_RECORDER_ID << 16) | lastHandle;
    if (ours.count(handle) == 0) return handle;
  }
  return 0;
}

void StreamOver(uint32_t handle) {
  std::lock_guard<std::mutex> guard(askedLock);
  ours.erase(handle);
  for (auto it = asked.begin(); it != asked.end(); ++it) {
    if (it->second == handle) {
      asked.erase(it);
      return;
    }
  }
}

// The recordings' folder: absolute as written, else under the state folder.
std::string Folder(const std::string& configured) {
  std::string folder = configured.empty() ? kDefaultFolder : configured;
  if (folder[0] == '/') return folder;
  const char* state = getenv(KORVID_STATE_DIR_ENV);  // NOLINT(concurrency-mt-unsafe): from Load
  return std::string(state != nullptr && state[0] != '\0' ? state : ".") + "/" + folder;
}

recorder::RecorderSettings ReadSettings() {
  recorder::RecorderSettings settings;
  char path[512];
  if (KorvidSettingsPath(path, sizeof path, kName) != 0) {
    KorvidLog(LOG_ERR, kName, "the settings folder's path is too long; using the defaults");
    return settings;
  }
  FILE* file = fopen(path, "re");
  if (file == nullptr) {
    if (errno != ENOENT) {
      KorvidLog(LOG_ERR, kName, "cannot read %s: %s; using the defaults", path,
                video::ErrnoText(errno).c_str());
    }
    return settings;
  }
  std::vector<std::string> problems;
  recorder::ReadRecorderSettings(file, &settings, &problems);
  fclose(file);
  for (const std::string& problem : problems) {
    KorvidLog(LOG_ERR, kName, "%s %s; the line is skipped", path, problem.c_str());
  }
  return settings;
}

void AnswerOffer(const WriteRequest& request) {
  VideoOffer offer;
  if (request.payload == nullptr || request.length != sizeof offer) return;
  memcpy(&offer, request.payload, sizeof offer);
  if (offer.version != VIDEO_LAYOUT_VERSION ||
      memchr(offer.name, '\0', sizeof offer.name) == nullptr || !video::ValidName(offer.name)) {
    KorvidLog(LOG_WARNING, kName, "an offer from plugin 0x%" PRIx32 " is broken; it is ignored",
              request.source);
    return;
  }
  uint32_t handle = 0;
  {
    std::lock_guard<std::mutex> guard(askedLock);
    const auto key = std::make_pair(request.source, offer.input);
    if (asked.count(key) != 0) return;  // streaming already (the input reopened)
    handle = NextHandle();
    if (handle == 0) return;
    asked.emplace(key, handle);
    ours.insert(handle);
  }
  const VideoRequest ask = {sizeof(VideoRequest), VIDEO_LAYOUT_VERSION, request.source,
                            offer.input};
  const int32_t result =
      KorvidPostBroadcast(corePost, VIDEO_CLASS, VIDEO_CODE_REQUEST, &ask, sizeof ask, handle);
  if (result != KORVID_POST_OK) {
    KorvidLog(LOG_ERR, kName, "%s: the request for its stream failed (%d); it is not recorded",
              offer.name, static_cast<int>(result));
    StreamOver(handle);
  }
}

}  // namespace

KORVID_EXPORT int Load(LoadParams* params, PluginInfo* info) {
  corePost = params->callback;
  try {
    video::KeepFfmpegLoaded();
    video::InstallFfmpegLog();
    const recorder::RecorderSettings settings = ReadSettings();
    std::string folder = Folder(settings.folder);
    writers = new std::vector<std::unique_ptr<recorder::RecordingWriter>>();
    for (int i = 0; i < settings.writers; ++i) {
      writers->push_back(
          std::make_unique<recorder::RecordingWriter>(corePost, settings, folder, &StreamOver));
    }
  } catch (const std::bad_alloc&) {
    KorvidLog(LOG_ERR, kName, "no memory for the writers");
    delete writers;
    writers = nullptr;
    video::RemoveFfmpegLog();
    return 1;
  }
  info->pluginId = VIDEO_RECORDER_ID;
  KorvidSubscribeQueued(info, VIDEO_CLASS, VIDEO_CODE_OFFER);
  KorvidSubscribeQueued(info, VIDEO_CLASS, VIDEO_CODE_STREAM);
  KorvidSubscribeQueued(info, VIDEO_CLASS, VIDEO_CODE_PACKET);
  KorvidSubscribeQueued(info, VIDEO_CLASS, VIDEO_CODE_END);
  info->writeFlag = 1;
  return 0;
}

KORVID_EXPORT int Open(OpenRequest* request, OpenReply* reply) {
  (void)request;
  (void)reply;
  int failed = 0;
  for (auto& writer : *writers) {
    if (!writer->Start()) ++failed;
  }
  return failed;
}

KORVID_EXPORT int Write(WriteRequest* request, WriteReply* reply) {
  if ((request->flags & VIDEO_CLASS) == 0) return 0;
  switch (request->code) {
    case VIDEO_CODE_OFFER:
      try {
        AnswerOffer(*request);
      } catch (const std::bad_alloc&) {
        KorvidLog(LOG_ERR, kName, "no memory to answer an offer");
      }
      break;
    case VIDEO_CODE_STREAM:
    case VIDEO_CODE_PACKET:
    case VIDEO_CODE_END:
      if (request->handle != 0 && Ours(request->handle) &&
          WriterOf(request->handle).Take(*request)) {
        reply->keep = 1;
      }
      break;
    default:
      break;
  }
  return 0;
}

KORVID_EXPORT int Close(CloseRequest* request, CloseReply* reply) {
  (void)request;
  (void)reply;
  for (auto& writer : *writers) writer->Stop();
  return 0;
}

KORVID_EXPORT int Unload(UnloadRequest* request, UnloadReply* reply) {
  (void)request;
  (void)reply;
  delete writers;
  writers = nullptr;
  video::RemoveFfmpegLog();
  return 0;
}
