/*
 * Turns one consumer's description, packets and end notice into events that carry its handle, all
 * through Post. The result of each post drives a small state: gap_ points at the report of a gap
 * under way, and describePending_ says the description is still owed. SendStream comes first, then
 * packets. SendEnd clears both states, so another SendStream may follow one that was not final,
 * and Finish closes the reports.
 */
#include "camera/stream_sender.h"

#include <inttypes.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "plugin_log.h"
#include "video/clock.h"
#include "video/stream_layout.h"
#include "video_events.h"

namespace camera {
namespace {

// An END that finds no room is tried again this often, this many times.
constexpr int kEndTries = 50;
// Every failed try sleeps, the last one too: 50 times 20,000 microseconds holds the calling thread
// for about a second, besides any wait inside the posts.
constexpr useconds_t kEndPauseMicros = 20000;

}  // namespace

StreamSender::StreamSender(KorvidCallback post, uint32_t handle, const std::string& label)
    : post_(post),
      handle_(handle),
      label_(label),
      memoryLow_(label, "the core refused them: memory is low"),
      noRoom_(label, "the core refused them: it had no room for them") {}

int32_t StreamSender::Post(uint32_t code, const void* payload, size_t length, const void* detail,
                           size_t detailSize) {
  EventRecord event;
  KorvidInitEvent(&event, VIDEO_CAMERA_ID, VIDEO_CLASS, code);
  KorvidSetPayload(&event, payload, static_cast<uint32_t>(length));
  event.handle = handle_;
  if (detail != nullptr) memcpy(event.detail, detail, detailSize);
  return KorvidPost(post_, &event);
}

bool StreamSender::SendStream(const std::vector<uint8_t>& description) {
  // A new description starts a new file at the consumer: a gap of the old
  // one ends with it.
  if (gap_ != nullptr) gap_->Flush();
  gap_ = nullptr;
  // Kept as a member because SendPacket may have to post it again long after this call.
  description_ = description;
  const int32_t result =
      Post(VIDEO_CODE_STREAM, description_.data(), description_.size(), nullptr, 0);
  if (result == KORVID_POST_REFUSED) return false;
  // Without room for it now, it goes out before the next key frame, and
  // nothing before that key frame goes out at all.
  describePending_ = result != KORVID_POST_OK;
  if (describePending_) {
    gap_ = &noRoom_;
    gap_->Begin(VIDEO_NO_TIMESTAMP);
  }
  return true;
}

void StreamSender::Refused(int32_t result, int64_t micros, size_t bytes) {
  // The first refusal picks the report for the whole gap: if a throttled packet opens it and a
  // later key frame finds no memory, that key frame still counts under memoryLow_.
  if (gap_ == nullptr) {
    gap_ = result == KORVID_POST_THROTTLED ? &memoryLow_ : &noRoom_;
    gap_->Begin(micros);
  }
  gap_->Drop(bytes);
}

bool StreamSender::SendPacket(const AVPacket& packet, bool key, int64_t micros, uint64_t sequence,
                              int64_t dueNanos) {
  const size_t bytes = static_cast<size_t>(packet.size);
  if (gap_ != nullptr && !key) {
    gap_->Drop(bytes);
    return true;
  }
  // A pending description comes with an open gap, so only a key frame gets this far. If the
  // description fails again, that key frame is dropped too and the gap runs on to the next one.
  if (describePending_) {
    const int32_t result =
        Post(VIDEO_CODE_STREAM, description_.data(), description_.size(), nullptr, 0);
    if (result == KORVID_POST_REFUSED) return false;
    if (result != KORVID_POST_OK) {
      gap_->Drop(bytes);
      return true;
    }
    describePending_ = false;
  }

  VideoPacketDetail detail;
  video::EncodePacketDetail(packet, sequence, dueNanos, &detail);
  const void* payload = packet.data;
  size_t length = bytes;
  if (packet.side_data_elems > 0) {
    video::EncodePacketPayload(packet, &scratch_);
    payload = scratch_.data();
    length = scratch_.size();
  }
  // Stamped before the post, so a wait in flow control counts as time after postNanos.
  detail.postNanos = video::MonotonicNanos();
  const int32_t result = Post(VIDEO_CODE_PACKET, payload, length, &detail, sizeof detail);
  if (result == KORVID_POST_OK) {
    ++sent_;
    if (gap_ != nullptr) {
      gap_->End(micros, video::MonotonicNanos());
      gap_ = nullptr;
    }
    return true;
  }
  if (result == KORVID_POST_REFUSED) return false;
  Refused(result, micros, bytes);
  return true;
}

bool StreamSender::SendEnd(const std::string& reason, bool final) {
  if (gap_ != nullptr) gap_->Flush();
  gap_ = nullptr;
  describePending_ = false;
  VideoEndDetail detail = {VIDEO_LAYOUT_VERSION, final ? 1u : 0u};
  int32_t result = KORVID_POST_NO_MEMORY;
  // Only a lack of memory is worth another try; any other result ends the loop at once.
  for (int tries = 0; tries < kEndTries; ++tries) {
    result = Post(VIDEO_CODE_END, reason.data(), reason.size(), &detail, sizeof detail);
    if (result != KORVID_POST_NO_MEMORY) break;
    usleep(kEndPauseMicros);
  }
  if (result == KORVID_POST_NO_MEMORY) {
    KorvidLog(LOG_WARNING, "camera", "%s: the end of the stream could not be posted: %s",
              label_.c_str(), reason.c_str());
  }
  return !final && result != KORVID_POST_REFUSED;
}

void StreamSender::Finish(uint64_t unsent, uint64_t behind) {
  memoryLow_.Flush();
  noRoom_.Flush();
  gap_ = nullptr;
  KorvidLog(LOG_INFO, "camera",
            "%s: stream ended: %" PRIu64 " packets sent, %" PRIu64 " dropped, %" PRIu64 " not sent",
            label_.c_str(), sent_, memoryLow_.Total() + noRoom_.Total() + behind, unsent);
}

}  // namespace camera
