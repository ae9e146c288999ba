#include "camera/drop_report.h"

#include <inttypes.h>
#include <stdio.h>
#include <syslog.h>

#include "plugin_log.h"
#include "video_events.h"

namespace camera {
namespace {

std::string Seconds(int64_t micros) {
  if (micros == VIDEO_NO_TIMESTAMP) return "?";
  char text[32];
  snprintf(text, sizeof text, "%.3f", static_cast<double>(micros) / 1e6);
  return text;
}

}  // namespace

void DropReport::Begin(int64_t micros) {
  open_ = true;
  gapPackets_ = 0;
  gapBytes_ = 0;
  gapFirstMicros_ = micros;
}

void DropReport::Drop(size_t bytes) {
  ++gapPackets_;
  ++total_;
  gapBytes_ += bytes;
}

void DropReport::End(int64_t micros, int64_t nowNanos) {
  if (!open_) return;
  open_ = false;
  if (gaps_ == 0) firstMicros_ = gapFirstMicros_;
  ++gaps_;
  packets_ += gapPackets_;
  bytes_ += gapBytes_;
  lastMicros_ = micros;
  if (lastLineNanos_ == INT64_MIN || nowNanos - lastLineNanos_ >= kQuietNanos) {
    ReportClosed();
    lastLineNanos_ = nowNanos;
  }
}

void DropReport::Flush() {
  if (gaps_ > 0) ReportClosed();
  if (open_ && gapPackets_ > 0) {
    KorvidLog(LOG_WARNING, "camera",
              "%s: dropped %" PRIu64 " packets (%" PRIu64
              " KiB) from %s s to the end of the "
              "stream: %s",
              label_.c_str(), gapPackets_, gapBytes_ >> 10, Seconds(gapFirstMicros_).c_str(),
              reason_.c_str());
  }
  open_ = false;
  gapPackets_ = 0;
  gapBytes_ = 0;
}

void DropReport::ReportClosed() {
  KorvidLog(LOG_WARNING, "camera",
            "%s: dropped %" PRIu64 " packets (%" PRIu64 " KiB) in %" PRIu64
            " %s between %s s and %s s, each until a key frame: %s",
            label_.c_str(), packets_, bytes_ >> 10, gaps_, gaps_ == 1 ? "gap" : "gaps",
            Seconds(firstMicros_).c_str(), Seconds(lastMicros_).c_str(), reason_.c_str());
  packets_ = 0;
  bytes_ = 0;
  gaps_ = 0;
}

}  // namespace camera
