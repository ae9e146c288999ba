// StreamSender: posts one consumer's stream (video_events.h) from inside the
// broadcast Read call that asked for it, and decides what a refused post
// costs.
//
//   result of a post        STREAM / END                PACKET
//   KORVID_POST_OK          sent                        sent; a gap under way ends here
//   KORVID_POST_THROTTLED   (never: no video bit)       dropped, and every packet after
//   KORVID_POST_NO_MEMORY   STREAM: sent again before   it up to the next key frame of
//                           the next key frame; END:    the stream's reference track
//                           tried again a few times
//   KORVID_POST_REFUSED     the stream is over: the consumer blocked the handle
//
// so every gap in what a consumer receives ends at a key frame, and a
// recording made from it stays decodable. Dropped packets are reported per
// reason (DropReport). Every post may wait in the core's flow control until
// the consumer has let go of the previous payload.
//
// Used by the one Read call thread of its stream; not thread-safe.
#ifndef KORVID_EXAMPLES_CAMERA_STREAM_SENDER_H_
#define KORVID_EXAMPLES_CAMERA_STREAM_SENDER_H_

#include <stdint.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "camera/drop_report.h"
#include "plugin_interface.h"

namespace camera {

class StreamSender {
 public:
  // label names the stream in log lines ("door, stream 0x30020001").
  StreamSender(KorvidCallback post, uint32_t handle, const std::string& label);
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // Each returns false when the stream is over (the consumer refused it, or
  // a final END went out).
  bool SendStream(const std::vector<uint8_t>& description);
  // key: a key frame of the reference track, where a gap may end; micros:
  // its time on the input's timeline, for the reports.
  bool SendPacket(const AVPacket& packet, bool key, int64_t micros, uint64_t sequence,
                  int64_t dueNanos);
  bool SendEnd(const std::string& reason, bool final);

  // Reports what is left and logs the stream's summary line: `unsent`
  // packets were still waiting when the stream ended, `behind` were dropped
  // before they reached this sender (its backlog was full).
  void Finish(uint64_t unsent, uint64_t behind);

  uint64_t Sent() const { return sent_; }

 private:
  int32_t Post(uint32_t code, const void* payload, size_t length, const void* detail,
               size_t detailSize);
  // A packet refused with `result`: opens a gap (or goes on with one).
  void Refused(int32_t result, int64_t micros, size_t bytes);

  const KorvidCallback post_;
  const uint32_t handle_;
  const std::string label_;

  DropReport memoryLow_;
  DropReport noRoom_;
  DropReport* gap_ = nullptr;  // the report of the gap under way, or null
  std::vector<uint8_t> description_;
  bool describePending_ = false;  // the STREAM must go out again first
  std::vector<uint8_t> scratch_;  // a payload with side data
  uint64_t sent_ = 0;
};

}  // namespace camera

#endif  // KORVID_EXAMPLES_CAMERA_STREAM_SENDER_H_
