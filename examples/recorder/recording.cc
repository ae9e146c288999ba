/*
 * Turns the events of one stream into a run of files. Describe decodes the stream and chooses its
 * tracks; after that Write decodes each packet, decides whether it starts a file, is skipped or
 * cuts to the next file, and passes it to RecordingFile. Packets are dropped until a description
 * has been accepted. Failures to make or write a file meet in Fail, which sets the time before
 * which no new file is tried, and FinishFile logs the figures gathered since StartFile reset them.
 */
#include "recorder/recording.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "plugin_log.h"
#include "video/text.h"
#include "video/clock.h"

namespace recorder {
namespace {

constexpr const char* kName = "recorder";
constexpr int64_t kRepeatLogNanos = 60 * video::kNanosPerSecond;
// Names tried for one file before giving up: NAME-...-2 up to -99.
constexpr int kNameTries = 99;

double Millis(int64_t nanos) { return static_cast<double>(nanos) / 1e6; }

// FOLDER/NAME/NAME-YYYYMMDD-HHMMSS[-N].EXT, UTC.
std::string FileName(const std::string& folder, const std::string& name, const std::string& ext,
                     int attempt) {
  // The clock is read again for each attempt, so the stamp can move on to the next second between
  // two tries.
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::string path = folder + "/" + name + "/" + name + "-" + stamp;
  if (attempt > 1) path += "-" + std::to_string(attempt);
  return path + "." + ext;
}

}  // namespace

// settings is kept by reference and must outlive this object, while folder is copied. Until
// Describe supplies a name, log lines use the handle: 26 gives "stream 0x0000001a".
Recording::Recording(uint32_t handle, const RecorderSettings& settings, const std::string& folder)
    : settings_(settings), folder_(folder), packet_(av_packet_alloc()) {
  char label[32];
  snprintf(label, sizeof label, "stream 0x%08" PRIx32, handle);
  label_ = label;
}

Recording::~Recording() {
  FinishFile();
  av_packet_free(&packet_);
}

// The old file is closed first, while label_ still holds the name it was recorded under. If the
// new description cannot be decoded, described_ stays false and Write drops packets until a usable
// one comes.
void Recording::Describe(const void* payload, size_t length) {
  FinishFile();
  video::StreamInfo stream;
  std::string error;
  if (!video::DecodeStream(payload, length, &stream, &error)) {
    KorvidLog(LOG_ERR, kName, "%s: the stream's description is broken (%s); it is not recorded",
              label_.c_str(), error.c_str());
    described_ = false;
    return;
  }
  stream_ = std::move(stream);
  label_ = stream_.name;
  described_ = true;
  // Zero means no packet seen yet, so the first packet after a description is not measured against
  // the old numbering.
  lastSequence_ = 0;
  startPending_ = true;
  waitKey_ = false;

  const AVOutputFormat* format = av_guess_format(settings_.format.c_str(), nullptr, nullptr);
  map_.assign(stream_.tracks.size(), -1);
  referenceTrack_ = 0;
  bool haveVideo = false;
  int next = 0;
  for (size_t i = 0; i < stream_.tracks.size(); ++i) {
    const AVCodecParameters& p = *stream_.tracks[i].parameters;
    const bool media = p.codec_type == AVMEDIA_TYPE_VIDEO || p.codec_type == AVMEDIA_TYPE_AUDIO ||
                       p.codec_type == AVMEDIA_TYPE_SUBTITLE;
    // avformat_query_codec answers 1 only for a codec the container can store; 0 and the negative
    // "not known" both leave the track out.
    if (!media || format == nullptr ||
        avformat_query_codec(format, p.codec_id, FF_COMPLIANCE_NORMAL) != 1) {
      const char* type = av_get_media_type_string(p.codec_type);
      KorvidLog(LOG_WARNING, kName,
                "%s: track %zu (%s %s) is not recorded: %s files do not take it", label_.c_str(), i,
                type != nullptr ? type : "unknown", avcodec_get_name(p.codec_id),
                settings_.format.c_str());
      continue;
    }
    // Numbers are given without holes: if the middle one of three tracks is left out, map_ is 0,
    // -1, 1.
    map_[i] = next++;
    if (p.codec_type == AVMEDIA_TYPE_VIDEO && !haveVideo) {
      referenceTrack_ = static_cast<int>(i);
      haveVideo = true;
    }
  }
  // Without a recorded video track, the first recorded track of another kind supplies the key
  // packets at which files start and are cut.
  if (!haveVideo) {
    for (size_t i = 0; i < map_.size(); ++i) {
      if (map_[i] >= 0) {
        referenceTrack_ = static_cast<int>(i);
        break;
      }
    }
  }
  if (next == 0) {
    KorvidLog(LOG_WARNING, kName, "%s: no track of the stream can be recorded", label_.c_str());
    described_ = false;
  }
}

// Creates each leading part of the path in turn: "/srv/video/door" tries "/srv", "/srv/video" and
// then the whole. Starting at 1 keeps the leading slash from yielding an empty name.
bool Recording::MakeFolder(const std::string& path, std::string* error) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
      *error = video::Printf("cannot create the folder %s: %s", part.c_str(),
                             video::ErrnoText(errno).c_str());
      return false;
    }
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the last part is checked
  // to be a folder.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = path + " is not a folder";
    return false;
  }
  return true;
}

bool Recording::StartFile(int64_t startMicros, int64_t now) {
  std::string error;
  if (!MakeFolder(folder_ + "/" + stream_.name, &error)) {
    Fail(error, now);
    return false;
  }
  std::string path;
  for (int attempt = 1; attempt <= kNameTries; ++attempt) {
    path = FileName(folder_, stream_.name, settings_.extension, attempt);
    // This only looks for a likely free name. Open creates the file exclusively, so if another
    // process takes the name in between, Open fails and nothing is overwritten.
    if (access(path.c_str(), F_OK) != 0) break;
    path.clear();
  }
  if (path.empty()) {
    Fail("every file name for this second is taken", now);
    return false;
  }
  if (!file_.Open(path, settings_.format, stream_, map_, startMicros, &error)) {
    Fail(error, now);
    return false;
  }
  if (failures_ > 0) {
    KorvidLog(LOG_INFO, kName, "%s: recording again after %" PRIu64 " failed tries, to %s",
              label_.c_str(), failures_, path.c_str());
  } else {
    KorvidLog(LOG_INFO, kName, "%s: recording to %s", label_.c_str(), path.c_str());
  }
  failures_ = 0;
  lastFailure_.clear();
  fileStartMicros_ = startMicros;
  // Packets counted as missing or refused while no file was open are forgotten here; the figures
  // belong to one file.
  figures_ = Figures();
  waitKey_ = false;
  return true;
}

void Recording::FinishFile() {
  if (!file_.IsOpen()) return;
  const std::string path = file_.Path();
  std::string error;
  if (!file_.Close(&error)) {
    KorvidLog(LOG_ERR, kName, "%s: closing %s failed: %s; the file may not play", label_.c_str(),
              path.c_str(), error.c_str());
    return;
  }
  const Figures& f = figures_;
  // Measured between the first and last time stamps written for the reference track, so the last
  // packet's own duration is not in it: stamps at 2 s and 12 s give 10.0 s.
  const double seconds = f.firstMicros != VIDEO_NO_TIMESTAMP && f.lastMicros != VIDEO_NO_TIMESTAMP
                             ? static_cast<double>(f.lastMicros - f.firstMicros) / 1e6
                             : 0.0;
  std::string extra;
  if (f.missing > 0) {
    extra += "; " + std::to_string(f.missing) + " packets missing (the camera dropped them)";
  }
  if (f.refused > 0) {
    extra += "; " + std::to_string(f.refused) + " packets refused by the muxer: " + f.refusedWhy;
  }
  KorvidLog(LOG_INFO, kName,
            "%s: closed %s: %" PRIu64
            " packets, %.1f MiB, %.1f s; largest delay %.1f ms after "
            "the post, %.1f ms after due; %" PRIu64 " late%s",
            label_.c_str(), path.c_str(), f.packets, static_cast<double>(f.bytes) / (1 << 20),
            seconds, Millis(f.maxPostDelay), Millis(f.maxDueDelay), f.late, extra.c_str());
}

// The first failure and any new reason are logged at once, the same reason again only after 60 s.
// With a try failing every 10 s, the first is logged, the next five are silent and the seventh
// reports the count.
void Recording::Fail(const std::string& why, int64_t now) {
  ++failures_;
  if (failures_ == 1 || why != lastFailure_ || now - lastFailureLog_ >= kRepeatLogNanos) {
    if (failures_ == 1 || why != lastFailure_) {
      KorvidLog(LOG_ERR, kName, "%s: %s; not recording until a key frame in %d s", label_.c_str(),
                why.c_str(), settings_.retrySeconds);
    } else {
      KorvidLog(LOG_ERR, kName, "%s: still not recording after %" PRIu64 " tries: %s",
                label_.c_str(), failures_, why.c_str());
    }
    lastFailure_ = why;
    lastFailureLog_ = now;
  }
  FinishFile();
  // With no file open and no start pending, Write can only begin again at a key frame once
  // retryAtNanos_ has passed.
  startPending_ = false;
  waitKey_ = true;
  retryAtNanos_ = now + static_cast<int64_t>(settings_.retrySeconds) * video::kNanosPerSecond;
}

void Recording::Write(const VideoPacketDetail& detail, const void* payload, size_t length) {
  if (!described_ || detail.track >= map_.size()) return;
  const bool key =
      static_cast<int>(detail.track) == referenceTrack_ && (detail.flags & VIDEO_PACKET_KEY) != 0;
  const int64_t now = video::MonotonicNanos();
  // After sequence 7, a packet numbered 10 means 2 are missing. If that packet is itself a key
  // frame, decoding can resume with it and nothing needs skipping.
  if (lastSequence_ != 0 && detail.sequence > lastSequence_ + 1) {
    figures_.missing += detail.sequence - lastSequence_ - 1;
    if (!key && file_.IsOpen()) waitKey_ = true;
  }
  lastSequence_ = detail.sequence;
  // Comes after the sequence check on purpose: packets of tracks that are not recorded use up
  // numbers too, and would otherwise look like gaps.
  if (map_[detail.track] < 0 || packet_ == nullptr) return;

  std::string error;
  av_packet_unref(packet_);
  // A packet that cannot be decoded returns before startPending_ is looked at, so the next good
  // packet still starts the file.
  if (!video::DecodePacket(detail, payload, length, packet_, &error)) {
    av_packet_unref(packet_);
    ++figures_.refused;
    figures_.refusedWhy = error;
    return;
  }
  // Taken before file_.Write, which shifts and rescales the packet's time stamps to the file's
  // timeline.
  const int64_t micros = video::PacketMicros(*packet_, stream_.tracks[detail.track].timeBase);
  if (startPending_) {
    // Cleared before the attempt; if StartFile fails, later packets go by the key frame and retry
    // rule below instead.
    startPending_ = false;
    if (!StartFile(stream_.startMicros != VIDEO_NO_TIMESTAMP ? stream_.startMicros : micros, now))
      return;
  } else if (!file_.IsOpen()) {
    if (!key || now < retryAtNanos_ || !StartFile(micros, now)) return;
  } else if (waitKey_) {
    if (!key) return;
    waitKey_ = false;
  } else if (key && settings_.segmentSeconds > 0 && micros != VIDEO_NO_TIMESTAMP &&
             micros - fileStartMicros_ >=
                 static_cast<int64_t>(settings_.segmentSeconds) * 1000000) {
    // With 900 s segments and a file started at 5 s, a key frame at 904 s stays in it and one at
    // 905 s opens the next. A key frame that ends a skip takes the branch above, so a cut due then
    // waits for the following one.
    FinishFile();
    if (!StartFile(micros, now)) return;
  }

  const size_t bytes = static_cast<size_t>(packet_->size);
  switch (file_.Write(packet_, &error)) {
    case RecordingFile::Result::kWritten: {
      Figures& f = figures_;
      ++f.packets;
      f.bytes += bytes;
      if (static_cast<int>(detail.track) == referenceTrack_ && micros != VIDEO_NO_TIMESTAMP) {
        if (f.firstMicros == VIDEO_NO_TIMESTAMP) f.firstMicros = micros;
        f.lastMicros = micros;
      }
      const int64_t written = video::MonotonicNanos();
      if (written - detail.postNanos > f.maxPostDelay) f.maxPostDelay = written - detail.postNanos;
      if (written - detail.dueNanos > f.maxDueDelay) f.maxDueDelay = written - detail.dueNanos;
      // Measured after the write returned, so the time spent writing counts. With a limit of 500
      // ms, 500 is still in time and anything longer is late.
      if (written - detail.dueNanos > static_cast<int64_t>(settings_.lateMillis) * 1000000) {
        ++f.late;
      }
      break;
    }
    // Only this packet is lost; the file stays open and the last reason is kept for the closing
    // log line.
    case RecordingFile::Result::kRefused:
      ++figures_.refused;
      figures_.refusedWhy = error;
      break;
    case RecordingFile::Result::kFailed:
      Fail("writing " + file_.Path() + " failed: " + error, now);
      break;
  }
  // av_write_frame leaves the packet with its caller, so the reference is dropped here whatever
  // the result was.
  av_packet_unref(packet_);
}

void Recording::End(const std::string& reason, bool final) {
  FinishFile();
  startPending_ = false;
  KorvidLog(LOG_INFO, kName, "%s: the stream %s: %s", label_.c_str(), final ? "ended" : "paused",
            reason.c_str());
  // After a pause, packets are dropped until the stream is described again. After a final end,
  // RecordingWriter deletes this object.
  if (!final) described_ = false;
}

void Recording::Close() { FinishFile(); }

}  // namespace recorder
