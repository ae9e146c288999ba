#include "camera/dts_filler.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t kNone = AV_NOPTS_VALUE;

struct FormatFree {
  void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};

// What an RTSP input of an H.264 video with B-frames (25 fps, 90 kHz) and
// an audio track looks like once opened.
std::unique_ptr<AVFormatContext, FormatFree> RtspInput() {
  std::unique_ptr<AVFormatContext, FormatFree> input(avformat_alloc_context());
  AVStream* video = avformat_new_stream(input.get(), nullptr);
  video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  video->codecpar->video_delay = 2;
  video->time_base = AVRational{1, 90000};
  video->avg_frame_rate = AVRational{25, 1};
  video->start_time = 16920;
  AVStream* audio = avformat_new_stream(input.get(), nullptr);
  audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  audio->time_base = AVRational{1, 48000};
  return input;
}

struct Times {
  int stream;
  int64_t pts, dts;
  bool operator==(const Times& other) const {
    return stream == other.stream && pts == other.pts && dts == other.dts;
  }
};
std::ostream& operator<<(std::ostream& out, const Times& t) {
  return out << "{" << t.stream << ", pts " << t.pts << ", dts " << t.dts << "}";
}

// Pushes each packet (through Through when it may) and collects what comes
// out, in order.
std::vector<Times> Feed(camera::DtsFiller* filler, const std::vector<Times>& in, bool flush) {
  std::vector<Times> out;
  AVPacket* packet = av_packet_alloc();
  for (const Times& t : in) {
    packet->stream_index = t.stream;
    packet->pts = t.pts;
    packet->dts = t.dts;
    packet->duration = t.stream == 0 ? 3600 : 1024;
    if (filler->Through(*packet)) {
      out.push_back({packet->stream_index, packet->pts, packet->dts});
      av_packet_unref(packet);
    } else {
      EXPECT_TRUE(filler->Push(packet));
    }
    while (AVPacket* ready = filler->Pop()) {
      out.push_back({ready->stream_index, ready->pts, ready->dts});
      av_packet_free(&ready);
    }
  }
  if (flush) {
    filler->Flush();
    while (AVPacket* ready = filler->Pop()) {
      out.push_back({ready->stream_index, ready->pts, ready->dts});
      av_packet_free(&ready);
    }
  }
  av_packet_free(&packet);
  return out;
}

// The start of a real RTSP push: the key frame has neither time, the next
// two frames no dts; the fourth brings one, and the three before it are
// counted back from it, the key frame shown two frames after its dts.
TEST(CameraDtsFiller, RtspFramesWithoutDtsAreCountedBackFromTheFirstThatHasOne) {
  const auto input = RtspInput();
  camera::DtsFiller filler(*input);
  const std::vector<Times> out = Feed(&filler,
                                      {{0, kNone, kNone},
                                       {0, 16920, kNone},
                                       {1, 0, 0},  // audio waits behind them: the order stays
                                       {0, 9720, kNone},
                                       {0, 6120, 6120},
                                       {0, 13320, 9720}},
                                      false);
  const std::vector<Times> want = {{0, 2520, -4680}, {0, 16920, -1080}, {1, 0, 0},
                                   {0, 9720, 2520},  {0, 6120, 6120},   {0, 13320, 9720}};
  EXPECT_EQ(want, out);
}

TEST(CameraDtsFiller, PacketsWithTimesPassUnchanged) {
  const auto input = RtspInput();
  camera::DtsFiller filler(*input);
  const std::vector<Times> in = {{0, 0, -7200}, {1, -1024, -1024}, {0, 14400, -3600}, {0, 3600, 0}};
  EXPECT_EQ(in, Feed(&filler, in, false));
}

// A track that never brings a dts cannot hold everything up: past
// kMaxWaiting packets the oldest is counted on from its pts, and the end of
// the input lets the rest out.
TEST(CameraDtsFiller, ATrackWithoutDtsIsCountedOnAfterAWhileAndAtTheEnd) {
  const auto input = RtspInput();
  camera::DtsFiller filler(*input);
  std::vector<Times> in;
  for (int i = 0; i < camera::DtsFiller::kMaxWaiting + 2; ++i)
    in.push_back({0, 36000 + i * 3600, kNone});
  const std::vector<Times> early = Feed(&filler, in, false);
  ASSERT_EQ(2u, early.size());
  EXPECT_EQ((Times{0, 36000, 36000 - 7200}), early[0]);
  EXPECT_EQ((Times{0, 39600, 36000 - 3600}), early[1]);
  const std::vector<Times> rest = Feed(&filler, {}, true);
  ASSERT_EQ(in.size() - 2, rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ(36000 + static_cast<int64_t>(i) * 3600, rest[i].dts) << i;
  }
}

}  // namespace
