// CameraInput: one input of the camera (a file, an RTSP camera, a device),
// read on a thread of its own, and the streams that consumers asked for.
//
// Threads:
//   the input thread   Run: opens the input, reads its packets without
//                      decoding (a file at its own pace, up to 300 ms ahead),
//                      hands each to the queue of every stream and to the
//                      key-frame cache; opens a live input again after a
//                      failure or an end.
//   a Read call each   Serve: the broadcast Read call of a consumer's
//                      REQUEST; posts what its stream's queue holds, each
//                      packet when it is due, under the core's flow control
//                      (StreamSender).
//   the main thread    Start (from Open) and Stop (from Close).
//
// A stream's queue holds at most backlogBytes of packets; a packet that does
// not fit is dropped, and so is every packet after it up to the next key
// frame of the reference track (the first video track, or the first track)
// that fits again. A new stream starts with the cache: the packets since
// the latest key frame (or since the input opened, before its second key
// frame), so a consumer that asks early gets the input from its first
// packet, and one that asks late starts at once with a decodable picture.
//
//   input state    entered by              a new stream gets
//   opening        Start, a retry          its STREAM when the input opens
//   open           the input opened        STREAM and the cache at once
//   closed         an end or a failure     (live: opening again after retry)
//   finished       no retry, or Stop       END (final) at once
//
// Every field below `lock_` is guarded by it; packets are referenced and
// unreferenced only under it (their buffers are shared between the cache
// and the queues). Logging under it is allowed: it is this input's own.
#ifndef KORVID_EXAMPLES_CAMERA_CAMERA_INPUT_H_
#define KORVID_EXAMPLES_CAMERA_CAMERA_INPUT_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "camera/camera_settings.h"
#include "camera/drop_report.h"
#include "plugin_interface.h"

namespace camera {

class CameraInput {
 public:
  CameraInput(uint32_t index, InputSettings settings, size_t backlogBytes, KorvidCallback post);
  // After Stop. Frees what is cached.
  ~CameraInput();
  CameraInput(const CameraInput&) = delete;
  CameraInput& operator=(const CameraInput&) = delete;

  const std::string& Name() const { return settings_.name; }

  // Starts the input thread. Main thread. False (logged) when no thread
  // could be made.
  bool Start();
  // Ends the input thread (its reading is interrupted) and tells every
  // Serve call to return. Main thread.
  void Stop();
  // After Stop: waits until every Serve call has returned (one may be
  // waiting in the core's flow control for its consumer to let go of a
  // payload), up to CLOCK_MONOTONIC deadlineNanos. False if some call is
  // still inside then: the object must not be destroyed.
  [[nodiscard]] bool WaitForStreams(int64_t deadlineNanos);

  // Streams this input with `handle` until the input is finished, the
  // consumer blocks the handle, or Stop. The thread of a broadcast Read call
  // carrying `handle`.
  void Serve(uint32_t handle);

 private:
  struct Item;
  struct Stream;
  // How a reading of the input ended.
  struct Ending {
    std::string reason;  // for the END event and the log line
    bool failed = false;
    uint64_t packets = 0;
    int64_t nanos = 0;  // how long the input was open
  };

  // Where a paced input is in its schedule.
  struct Pacer {
    int64_t firstMicros = INT64_MIN;  // the first packet's time, VIDEO_NO_TIMESTAMP
    int64_t startNanos = 0;           // when it was due
    int64_t lastDue = 0;
  };

  static void* Main(void* self);
  void Run();
  // Opens the input; false with the reason. Sets `context_`.
  bool OpenInput(std::string* why);
  void CloseInput();
  // Reads until the end, a failure or Stop.
  Ending ReadPackets();
  // One packet on: waits for its time (a paced input) and delivers it.
  // False on Stop.
  bool Pass(AVPacket* packet, Pacer* pacer, Ending* ending);
  // Waits until dueNanos or Stop; false on Stop.
  bool WaitUntil(int64_t dueNanos);
  static int Interrupted(void* self);
  void SetDeadline(int seconds);

  // The input opened: a description for the streams, the cache restarted.
  void Publish(std::vector<uint8_t> description, int64_t startMicros);
  void Deliver(const AVPacket& packet, int64_t dueNanos, uint64_t sequence);
  void PublishEnd(const std::string& reason, bool final);
  // Under lock_: queues the STREAM item that starts `stream`, its start
  // being startMicros on the input's timeline.
  void StartStream(Stream* stream, int64_t startMicros);
  // Under lock_: queues a packet for `stream`, or drops it; true if queued.
  bool Push(Stream* stream, const AVPacket& packet, bool key, int64_t micros, int64_t dueNanos,
            uint64_t sequence);
  void ClearCache();
  static void FreeItem(Item* item);

  // Set at construction, then read-only.
  const uint32_t index_;
  const InputSettings settings_;
  const size_t backlogBytes_;
  const KorvidCallback post_;
  const std::string shownUrl_;  // the URL without a password, for log lines

  // The main thread's (Start, Stop).
  pthread_t thread_{};
  bool threadStarted_ = false;
  // The input thread's own.
  AVFormatContext* context_ = nullptr;
  int referenceTrack_ = 0;
  int tracks_ = 0;
  bool optionsWarned_ = false;

  // Read by the interrupt callback on the input thread; written by it and
  // by Stop. Relaxed would do for both (a late look only delays the abort by
  // one poll), the default ordering costs nothing here.
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> deadlineNanos_{0};  // 0: none
  std::atomic<bool> timedOut_{false};

  std::mutex lock_;
  // Guarded by lock_.
  std::condition_variable wake_;  // Stop for the input thread's pacing
  std::condition_variable serveGone_;
  std::list<std::unique_ptr<Stream>> streams_;
  std::shared_ptr<const std::vector<uint8_t>> description_;  // null unless open
  int64_t startMicros_ = 0;                                  // the input's start time while open
  std::deque<Item> cache_;
  size_t cacheBytes_ = 0;
  bool cacheValid_ = false;      // holds everything since its first packet
  bool cacheFromStart_ = false;  // ... and that is the input's first packet
  bool seenKey_ = false;
  bool finished_ = false;
  std::string endReason_;
  int serveCalls_ = 0;
};

}  // namespace camera

#endif  // KORVID_EXAMPLES_CAMERA_CAMERA_INPUT_H_
