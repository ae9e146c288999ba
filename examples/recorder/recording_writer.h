// RecordingWriter: one of the recorder's writer threads (recorder.conf's
// `writers`), which do all the file work so that the dispatcher thread never
// waits for a disk. Each stream stays with one writer.
//
// Write (on the dispatcher) hands each STREAM, PACKET and END payload over
// with Take and keeps it (WriteReply.keep = 1); the writer handles the items
// in order and then posts the release request. The queue needs no bound of
// its own: every item comes from a stream under the core's flow control, so
// it holds at most one item per stream, and a slow disk holds the streams
// back, not memory (the camera drops at its end, up to key frames).
//
//   state     entered by          Take
//   idle      construction        refused (the payload is not kept)
//   running   Start               queued
//   stopping  Stop                refused; what is queued is still written,
//                                 then every file is closed and the thread ends
//
// Take runs on the dispatcher thread, Start and Stop on the main thread;
// everything else on the writer thread. `lock_` guards the queue and the
// state; the recordings are the writer thread's alone.
#ifndef KORVID_EXAMPLES_RECORDER_RECORDING_WRITER_H_
#define KORVID_EXAMPLES_RECORDER_RECORDING_WRITER_H_

#include <pthread.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "plugin_interface.h"
#include "recorder/recorder_settings.h"
#include "recorder/recording.h"
#include "video_events.h"

namespace recorder {

class RecordingWriter {
 public:
  // folder: where recordings go. streamOver is called on the writer thread
  // with the handle of a stream that ended for good.
  RecordingWriter(KorvidCallback post, RecorderSettings settings, std::string folder,
                  std::function<void(uint32_t)> streamOver);
  ~RecordingWriter();  // after Stop
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // False (logged) when no thread could be made.
  bool Start();
  void Stop();

  // Queues a kept payload of a Write delivery; false when the writer does
  // not run (the caller keeps nothing then).
  bool Take(const WriteRequest& request);

 private:
  struct Item {
    uint32_t code = 0;
    uint32_t handle = 0;
    void* payload = nullptr;
    uint32_t length = 0;
    uint8_t detail[sizeof(VideoPacketDetail)] = {};
  };

  static void* Main(void* self);
  void Run();
  void Handle(const Item& item);

  // Set at construction, then read-only.
  const KorvidCallback post_;
  const RecorderSettings settings_;
  const std::string folder_;
  const std::function<void(uint32_t)> streamOver_;

  // The main thread's.
  pthread_t thread_{};
  bool threadStarted_ = false;

  std::mutex lock_;
  // Guarded by lock_.
  std::condition_variable changed_;
  std::deque<Item> items_;
  bool running_ = false;
  bool stopping_ = false;

  // The writer thread's.
  std::map<uint32_t, std::unique_ptr<Recording>> recordings_;
};

}  // namespace recorder

#endif  // KORVID_EXAMPLES_RECORDER_RECORDING_WRITER_H_
