/*
 * Moves writing off the posting thread by way of a queue. Take copies a request into items_, and
 * the thread in Run removes items in order, lets Handle route each to the Recording of its handle,
 * and then releases the payload. lock_ guards the queue and the running_ and stopping_ flags,
 * while recordings_ is used by the writer thread alone and needs no lock. Take refuses requests
 * before Start and after Stop.
 */
#include "recorder/recording_writer.h"

#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <utility>

#include "plugin_log.h"
#include "video/text.h"

namespace recorder {
namespace {

// libavformat's muxers are shallow, but a thread of our own may as well
// have room.
constexpr size_t kWriterStackBytes = 1u << 20;

}  // namespace

RecordingWriter::RecordingWriter(KorvidCallback post, RecorderSettings settings, std::string folder,
                                 std::function<void(uint32_t)> streamOver)
    : post_(post),
      settings_(std::move(settings)),
      folder_(std::move(folder)),
      streamOver_(std::move(streamOver)) {}

RecordingWriter::~RecordingWriter() { Stop(); }

void* RecordingWriter::Main(void* self) {
  static_cast<RecordingWriter*>(self)->Run();
  return nullptr;
}

// running_ is set before the thread exists, so requests can already queue up while it starts. If
// it cannot be created, the flag is taken back and Take refuses again.
bool RecordingWriter::Start() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = true;
    stopping_ = false;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kWriterStackBytes);
  const int error = pthread_create(&thread_, &attributes, &RecordingWriter::Main, this);
  pthread_attr_destroy(&attributes);
  threadStarted_ = error == 0;
  if (!threadStarted_) {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = false;
    KorvidLog(LOG_ERR, "recorder", "no writer thread: %s; nothing is recorded",
              video::ErrnoText(error).c_str());
  }
  return threadStarted_;
}

// Both flags change under one lock: Take refuses from then on, while Run still writes what was
// queued. The lock is released before the join because Run needs it to finish. A second call, such
// as the destructor's, returns at once.
void RecordingWriter::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return;
    running_ = false;
    stopping_ = true;
    changed_.notify_one();
  }
  if (threadStarted_) pthread_join(thread_, nullptr);
  threadStarted_ = false;
}

// The detail bytes are copied but the payload is only pointed to, so it must stay valid until Run
// releases it. When this returns false, nothing was queued and no release will follow from here.
bool RecordingWriter::Take(const WriteRequest& request) {
  Item item;
  item.code = request.code;
  item.handle = request.handle;
  item.payload = request.payload;
  item.length = request.length;
  memcpy(item.detail, request.detail, sizeof item.detail);
  std::lock_guard<std::mutex> guard(lock_);
  if (!running_) return false;
  items_.push_back(item);
  changed_.notify_one();
  return true;
}

void RecordingWriter::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || !items_.empty(); });
    if (items_.empty()) break;  // stopping, and everything written
    const Item item = items_.front();
    items_.pop_front();
    // Writing happens without the lock, so a slow disk does not hold up Take.
    guard.unlock();
    Handle(item);
    // The payload is no longer needed: the core frees it, and the stream's
    // next post goes ahead.
    KorvidPostRelease(post_, VIDEO_RECORDER_ID, item.payload);
    guard.lock();
  }
  guard.unlock();
  // Files are closed on this thread before it ends, and the recordings go while settings_, which
  // they refer to, still exists.
  for (auto& recording : recordings_) recording.second->Close();
  recordings_.clear();
}

void RecordingWriter::Handle(const Item& item) {
  auto found = recordings_.find(item.handle);
  if (item.code == VIDEO_CODE_STREAM) {
    // A handle that is already known keeps its Recording; Describe then closes the open file and
    // prepares the next.
    if (found == recordings_.end()) {
      found =
          recordings_
              .emplace(item.handle, std::make_unique<Recording>(item.handle, settings_, folder_))
              .first;
    }
    found->second->Describe(item.payload, item.length);
    return;
  }
  if (found == recordings_.end()) return;  // no STREAM first: nothing to write it to
  if (item.code == VIDEO_CODE_PACKET) {
    VideoPacketDetail detail;
    memcpy(&detail, item.detail, sizeof detail);
    // Milliseconds become microseconds, 5 giving 5000. The wait delays every stream this thread
    // serves.
    if (settings_.writeDelayMillis > 0)
      usleep(static_cast<useconds_t>(settings_.writeDelayMillis) * 1000);
    found->second->Write(detail, item.payload, item.length);
  } else if (item.code == VIDEO_CODE_END) {
    VideoEndDetail detail;
    memcpy(&detail, item.detail, sizeof detail);
    // The length bounds the text, so it needs no terminating zero; a null payload gives an empty
    // reason.
    const std::string reason =
        item.payload != nullptr ? std::string(static_cast<const char*>(item.payload), item.length)
                                : std::string();
    const bool final = detail.final != 0;
    found->second->End(reason, final);
    // End has closed the file by now, and the entry is gone before streamOver_ is called, on this
    // thread and without lock_ held. A paused stream keeps its entry for the next STREAM.
    if (final) {
      recordings_.erase(found);
      streamOver_(item.handle);
    }
  }
}

}  // namespace recorder
