// DropReport: the packets of one stream that the camera dropped for one
// reason, told to the operator in log lines.
//
// A gap opens at the first packet dropped and closes at the key frame that
// is sent again. A closed gap is reported at once unless a line about this
// reason went out less than kQuietNanos ago; then it is summed into the next
// line, so a stream that drops every few seconds for an hour writes a line
// every ten seconds, not one per gap. Flush reports whatever is left (also a
// gap still open when the stream ends).
//
//   camera: door: dropped 57 packets (1234 KiB) in 1 gap between 3.200 s and
//     5.000 s, each until a key frame: the core refused them: memory is low
//   camera: door: dropped 12 packets (96 KiB) from 9.500 s to the end of the
//     stream: ...
//
// Not thread-safe: one owner (the thread that drops) at a time.
#ifndef KORVID_EXAMPLES_CAMERA_DROP_REPORT_H_
#define KORVID_EXAMPLES_CAMERA_DROP_REPORT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>

namespace camera {

class DropReport {
 public:
  static constexpr int64_t kQuietNanos = 10 * 1000000000LL;

  // label names the stream in each line ("door"); reason ends each line.
  DropReport(std::string label, std::string reason)
      : label_(std::move(label)), reason_(std::move(reason)) {}

  bool Open() const { return open_; }
  // The first packet of a gap, at `micros` of the input's timeline
  // (VIDEO_NO_TIMESTAMP when it has none).
  void Begin(int64_t micros);
  void Drop(size_t bytes);
  // The gap closes: the key frame at `micros` is sent.
  void End(int64_t micros, int64_t nowNanos);
  // Reports everything not yet reported.
  void Flush();

  uint64_t Total() const { return total_; }

 private:
  void ReportClosed();

  const std::string label_;
  const std::string reason_;
  uint64_t total_ = 0;  // every packet dropped, reported or not
  // The gap under way.
  bool open_ = false;
  uint64_t gapPackets_ = 0;
  uint64_t gapBytes_ = 0;
  int64_t gapFirstMicros_ = 0;
  // Closed gaps not yet reported.
  uint64_t packets_ = 0;
  uint64_t bytes_ = 0;
  uint64_t gaps_ = 0;
  int64_t firstMicros_ = 0;
  int64_t lastMicros_ = 0;
  int64_t lastLineNanos_ = INT64_MIN;
};

}  // namespace camera

#endif  // KORVID_EXAMPLES_CAMERA_DROP_REPORT_H_
