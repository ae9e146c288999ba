#include "recorder/recording_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "video/text.h"

namespace recorder {
namespace {

std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(error, text, sizeof text);
  return text;
}

}  // namespace

RecordingFile::~RecordingFile() {
  std::string ignored;
  Close(&ignored);
}

bool RecordingFile::Open(const std::string& path, const std::string& format,
                         const video::StreamInfo& stream, const std::vector<int>& map,
                         int64_t startMicros, std::string* error) {
  // Created here, exclusively: a recording never overwrites a file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = video::Printf("cannot create %s: %s", path.c_str(), video::ErrnoText(errno).c_str());
    return false;
  }
  close(fd);

  AVFormatContext* context = nullptr;
  int result = avformat_alloc_output_context2(&context, nullptr, format.c_str(), nullptr);
  if (result < 0) {
    unlink(path.c_str());
    *error = "no " + format + " muxer: " + ErrorText(result);
    return false;
  }
  const auto fail = [&](const std::string& why) {
    if (context->pb != nullptr) avio_closep(&context->pb);
    avformat_free_context(context);
    unlink(path.c_str());
    outputs_.clear();
    *error = why;
    return false;
  };

  outputs_.assign(stream.tracks.size(), Output());
  for (size_t i = 0; i < stream.tracks.size(); ++i) {
    if (map[i] < 0) continue;
    const video::Track& track = stream.tracks[i];
    AVStream* out = avformat_new_stream(context, nullptr);
    if (out == nullptr || avcodec_parameters_copy(out->codecpar, track.parameters.get()) < 0) {
      return fail("no memory for the file's streams");
    }
    // The input's tag only when the container knows it for this codec (as
    // "avc1" in MP4); otherwise the muxer picks its own.
    const uint32_t tag = out->codecpar->codec_tag;
    if (tag != 0 &&
        (context->oformat->codec_tag == nullptr ||
         av_codec_get_id(context->oformat->codec_tag, tag) != out->codecpar->codec_id)) {
      out->codecpar->codec_tag = 0;
    }
    out->time_base = track.timeBase;
    out->avg_frame_rate = track.frameRate;
    out->disposition = static_cast<int>(track.disposition);
    outputs_[i].stream = out->index;
    outputs_[i].timeBase = track.timeBase;
  }

  result = avio_open2(&context->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
  if (result < 0) return fail("cannot open " + path + ": " + ErrorText(result));
  result = avformat_write_header(context, nullptr);
  if (result < 0 || context->pb->error < 0) {
    return fail("cannot write the header of " + path + ": " +
                ErrorText(result < 0 ? result : context->pb->error));
  }
  for (Output& output : outputs_) {
    if (startMicros != VIDEO_NO_TIMESTAMP && output.stream >= 0) {
      output.offset = av_rescale_q(startMicros, AV_TIME_BASE_Q, output.timeBase);
    }
  }
  context_ = context;
  path_ = path;
  return true;
}

RecordingFile::Result RecordingFile::Write(AVPacket* packet, std::string* error) {
  if (context_ == nullptr || packet->stream_index < 0 ||
      static_cast<size_t>(packet->stream_index) >= outputs_.size() ||
      outputs_[packet->stream_index].stream < 0) {
    *error = "no such track in the file";
    return Result::kRefused;
  }
  Output& output = outputs_[packet->stream_index];
  // Every packet of an MP4 file has both times; an input may leave one out
  // (RTP often has no presentation time for the first packet it passes on).
  if (packet->pts == AV_NOPTS_VALUE) packet->pts = packet->dts;
  if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
  if (packet->dts == AV_NOPTS_VALUE) {
    *error = "it has no time stamp";
    return Result::kRefused;
  }
  if (packet->pts != AV_NOPTS_VALUE) packet->pts -= output.offset;
  if (packet->dts != AV_NOPTS_VALUE) packet->dts -= output.offset;
  packet->stream_index = output.stream;
  av_packet_rescale_ts(packet, output.timeBase, context_->streams[output.stream]->time_base);
  // The muxer refuses a time stamp that goes back (or, unless it allows
  // that, stays); it would say so through FFmpeg's log only.
  const bool equalAllowed = (context_->oformat->flags & AVFMT_TS_NONSTRICT) != 0;
  if (output.lastDts != INT64_MIN &&
      (packet->dts < output.lastDts || (packet->dts == output.lastDts && !equalAllowed))) {
    *error = "its time stamp goes back";
    return Result::kRefused;
  }
  const int result = av_write_frame(context_, packet);
  if (context_->pb->error < 0) {
    *error = ErrorText(context_->pb->error);
    return Result::kFailed;
  }
  if (result < 0) {
    *error = ErrorText(result);
    return Result::kRefused;
  }
  output.lastDts = packet->dts;
  return Result::kWritten;
}

bool RecordingFile::Close(std::string* error) {
  if (context_ == nullptr) return true;
  int result = av_write_trailer(context_);
  // The last bytes are in the buffer still: a failure to write them shows
  // only in the context's error, never in what closing it returns.
  avio_flush(context_->pb);
  if (result >= 0 && context_->pb->error < 0) result = context_->pb->error;
  const int closed = avio_closep(&context_->pb);
  if (result >= 0 && closed < 0) result = closed;
  avformat_free_context(context_);
  context_ = nullptr;
  outputs_.clear();
  if (result < 0) {
    *error = ErrorText(result);
    return false;
  }
  return true;
}

}  // namespace recorder
