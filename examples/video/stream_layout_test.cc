/*
 * Checks the STREAM and PACKET layouts by round trip and by damage. The inputs are built in memory
 * from FFmpeg's structures, so no media file or decoder is needed. Round trips compare what was
 * read back with the source, field by field. The damage tests change one thing in a good payload
 * or detail and look for the matching reason in the error text, so that a refusal by some other
 * check does not count as a pass.
 */
#include "video/stream_layout.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

// Frees the streams with their codec parameters and extradata too, so a test has nothing else to
// release.
struct FormatFree {
  void operator()(AVFormatContext* context) const { avformat_free_context(context); }
};

// An input with an H.264 video track (with extradata) and a stereo AAC
// track, as an opened file would have them.
std::unique_ptr<AVFormatContext, FormatFree> TwoTracks() {
  std::unique_ptr<AVFormatContext, FormatFree> input(avformat_alloc_context());
  AVStream* video = avformat_new_stream(input.get(), nullptr);
  AVCodecParameters* v = video->codecpar;
  v->codec_type = AVMEDIA_TYPE_VIDEO;
  v->codec_id = AV_CODEC_ID_H264;
  v->codec_tag = MKTAG('a', 'v', 'c', '1');
  v->width = 1920;
  v->height = 1080;
  v->format = AV_PIX_FMT_YUV420P;
  v->profile = 100;
  v->level = 40;
  v->sample_aspect_ratio = AVRational{1, 1};
  v->color_range = AVCOL_RANGE_MPEG;
  v->video_delay = 2;
  v->bit_rate = 6000000;
  const uint8_t extradata[] = {1, 0x64, 0, 0x28, 0xff, 0xe1, 0, 0x19};
  // Allocated with av_mallocz because the context frees it along with the stream.
  v->extradata = static_cast<uint8_t*>(av_mallocz(sizeof extradata + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(v->extradata, extradata, sizeof extradata);
  v->extradata_size = sizeof extradata;
  video->time_base = AVRational{1, 12800};
  video->avg_frame_rate = AVRational{30, 1};
  video->disposition = AV_DISPOSITION_DEFAULT;

  AVStream* audio = avformat_new_stream(input.get(), nullptr);
  AVCodecParameters* a = audio->codecpar;
  a->codec_type = AVMEDIA_TYPE_AUDIO;
  a->codec_id = AV_CODEC_ID_AAC;
  a->sample_rate = 48000;
  a->frame_size = 1024;
  a->initial_padding = 1024;
  // Gives the native stereo layout, which travels as a mask and so can be compared exactly after
  // decoding.
  av_channel_layout_default(&a->ch_layout, 2);
  audio->time_base = AVRational{1, 48000};
  return input;
}

// The input is gone once EncodeStream returns; the payload has its own copy of everything. EXPECT
// is used because gtest's ASSERT macros cannot stand in a function that returns a value.
std::vector<uint8_t> Encoded() {
  std::vector<uint8_t> payload;
  std::string error;
  EXPECT_TRUE(video::EncodeStream(*TwoTracks(), 3, "door", 1500000, &payload, &error)) << error;
  return payload;
}

TEST(RecordingLayout, AStreamDescriptionReadsBackAsItWasWritten) {
  const std::vector<uint8_t> payload = Encoded();
  video::StreamInfo info;
  std::string error;
  ASSERT_TRUE(video::DecodeStream(payload.data(), payload.size(), &info, &error)) << error;
  EXPECT_EQ(3u, info.input);
  EXPECT_EQ("door", info.name);
  EXPECT_EQ(1500000, info.startMicros);
  ASSERT_EQ(2u, info.tracks.size());

  // Built afresh for the expected values, as the input behind the payload no longer exists.
  const auto input = TwoTracks();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("track " + std::to_string(i));
    const AVCodecParameters& want = *input->streams[i]->codecpar;
    const AVCodecParameters& got = *info.tracks[i].parameters;
    EXPECT_EQ(want.codec_type, got.codec_type);
    EXPECT_EQ(want.codec_id, got.codec_id);
    EXPECT_EQ(want.codec_tag, got.codec_tag);
    EXPECT_EQ(want.width, got.width);
    EXPECT_EQ(want.height, got.height);
    EXPECT_EQ(want.format, got.format);
    EXPECT_EQ(want.profile, got.profile);
    EXPECT_EQ(want.level, got.level);
    EXPECT_EQ(want.bit_rate, got.bit_rate);
    EXPECT_EQ(want.video_delay, got.video_delay);
    EXPECT_EQ(want.color_range, got.color_range);
    EXPECT_EQ(want.sample_rate, got.sample_rate);
    EXPECT_EQ(want.frame_size, got.frame_size);
    EXPECT_EQ(want.initial_padding, got.initial_padding);
    EXPECT_EQ(0, av_channel_layout_compare(&want.ch_layout, &got.ch_layout));
    ASSERT_EQ(want.extradata_size, got.extradata_size);
    // The audio track has no extradata, and null pointers should not go to memcmp.
    if (want.extradata_size > 0) {
      EXPECT_EQ(0, memcmp(want.extradata, got.extradata, static_cast<size_t>(want.extradata_size)));
    }
    EXPECT_EQ(0, av_cmp_q(input->streams[i]->time_base, info.tracks[i].timeBase));
    EXPECT_EQ(static_cast<uint32_t>(input->streams[i]->disposition), info.tracks[i].disposition);
  }
  // Only the video track was given a frame rate.
  EXPECT_EQ(0, av_cmp_q(AVRational{30, 1}, info.tracks[0].frameRate));
}

TEST(RecordingLayout, SetStreamStartChangesOnlyTheStart) {
  std::vector<uint8_t> payload = Encoded();
  // A negative start shows that the sign survives; the name and the successful decode show that
  // the rest still reads.
  video::SetStreamStart(&payload, -42);
  video::StreamInfo info;
  std::string error;
  ASSERT_TRUE(video::DecodeStream(payload.data(), payload.size(), &info, &error)) << error;
  EXPECT_EQ(-42, info.startMicros);
  EXPECT_EQ("door", info.name);
}

// Every shorter payload is refused with a reason, never read past its end
// (AddressSanitizer watches the copies below).
TEST(RecordingLayout, EveryCutOfAStreamDescriptionIsRefused) {
  const std::vector<uint8_t> payload = Encoded();
  // Length 0 may come with a null data pointer. A cut exactly between the two tracks is refused as
  // well, because the header still announces two.
  for (size_t length = 0; length < payload.size(); ++length) {
    std::vector<uint8_t> cut(payload.begin(), payload.begin() + static_cast<long>(length));
    video::StreamInfo info;
    std::string error;
    EXPECT_FALSE(video::DecodeStream(cut.data(), cut.size(), &info, &error)) << length;
    EXPECT_FALSE(error.empty()) << length;
  }
}

// Each case overwrites one word of a good payload. On a little-endian machine 0x2f2e2e puts the
// bytes "../" and a NUL at the start of the name, so the name is terminated and ValidName is what
// refuses it.
TEST(RecordingLayout, BrokenStreamDescriptionsAreRefused) {
  struct Case {
    const char* name;
    size_t at;  // offset of a 32-bit word to overwrite, or SIZE_MAX to append
    uint32_t value;
    const char* error;
  } cases[] = {
      {"version", offsetof(VideoStreamInfo, version), 2, "version 2"},
      {"no tracks", offsetof(VideoStreamInfo, tracks), 0, "0 tracks"},
      {"too many tracks", offsetof(VideoStreamInfo, tracks), VIDEO_MAX_TRACKS + 1, "33 tracks"},
      {"a name that is a path", offsetof(VideoStreamInfo, name), 0x2f2e2e,
       "not a valid input name"},
      {"huge extradata", sizeof(VideoStreamInfo) + offsetof(VideoTrackInfo, extradataSize),
       VIDEO_MAX_EXTRADATA + 1, "sizes do not fit"},
      {"a track larger than the payload", sizeof(VideoStreamInfo), 1u << 30, "sizes do not fit"},
      {"no time base", sizeof(VideoStreamInfo) + offsetof(VideoTrackInfo, timeBaseDen), 0,
       "no time base"},
      {"a byte too many", SIZE_MAX, 0, "bytes too many"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload = Encoded();
    // The extra byte follows the last track, so the tracks still decode and just the final
    // comparison with the length can catch it.
    if (c.at == SIZE_MAX) {
      payload.push_back(0);
    } else {
      memcpy(payload.data() + c.at, &c.value, sizeof c.value);
    }
    video::StreamInfo info;
    std::string error;
    EXPECT_FALSE(video::DecodeStream(payload.data(), payload.size(), &info, &error));
    // Searches for a part of the text, as errors from a track are prefixed with its number.
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
  }
}

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// A key frame with two kinds of side data, as the first audio packet of an
// MP4 file has its skip samples.
PacketPtr PacketWithSideData() {
  PacketPtr packet(av_packet_alloc());
  EXPECT_EQ(0, av_new_packet(packet.get(), 5));
  memcpy(packet->data, "hello", 5);
  packet->pts = 2048;
  packet->dts = -1024;
  packet->duration = 512;
  packet->flags = AV_PKT_FLAG_KEY;
  packet->stream_index = 1;
  // The packet owns this memory. Sizes 10 and 3 are not multiples of 4, so both entries need
  // padding, to 12 and 4 bytes.
  memcpy(av_packet_new_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, 10), "0123456789", 10);
  memcpy(av_packet_new_side_data(packet.get(), AV_PKT_DATA_NEW_EXTRADATA, 3), "abc", 3);
  return packet;
}

TEST(RecordingLayout, APacketWithSideDataReadsBackAsItWasWritten) {
  const PacketPtr sent = PacketWithSideData();
  VideoPacketDetail detail;
  video::EncodePacketDetail(*sent, 77, 123456789, &detail);
  std::vector<uint8_t> payload;
  video::EncodePacketPayload(*sent, &payload);

  PacketPtr got(av_packet_alloc());
  std::string error;
  ASSERT_TRUE(video::DecodePacket(detail, payload.data(), payload.size(), got.get(), &error))
      << error;
  EXPECT_EQ(77u, detail.sequence);
  EXPECT_EQ(123456789, detail.dueNanos);
  EXPECT_EQ(payload.data(), got->data);  // the payload's own bytes, not a copy
  ASSERT_EQ(5, got->size);
  EXPECT_EQ(0, memcmp("hello", got->data, 5));
  EXPECT_EQ(sent->pts, got->pts);
  EXPECT_EQ(sent->dts, got->dts);
  EXPECT_EQ(sent->duration, got->duration);
  EXPECT_EQ(sent->flags, got->flags);
  EXPECT_EQ(sent->stream_index, got->stream_index);
  // The count is asserted before the loop indexes the entries.
  ASSERT_EQ(2, got->side_data_elems);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sent->side_data[i].type, got->side_data[i].type);
    ASSERT_EQ(sent->side_data[i].size, got->side_data[i].size);
    EXPECT_EQ(0, memcmp(sent->side_data[i].data, got->side_data[i].data, sent->side_data[i].size));
  }
  av_packet_unref(got.get());  // frees the side data; the payload is not the packet's
}

// The payload has 37 bytes: data up to 5, the first entry up to 25, the second up to 37. Cut by 4,
// it ends at 33, right after the second head, whose 3 bytes then do not fit. A count of 3 finds no
// bytes left for another head, and a count of 1 stops at 25 with 12 bytes over.
TEST(RecordingLayout, PacketsWhoseDetailDoesNotFitThePayloadAreRefused) {
  const PacketPtr sent = PacketWithSideData();
  VideoPacketDetail good;
  video::EncodePacketDetail(*sent, 1, 0, &good);
  std::vector<uint8_t> payload;
  video::EncodePacketPayload(*sent, &payload);
  struct Case {
    const char* name;
    VideoPacketDetail detail;
    size_t length;
    const char* error;
  } cases[] = {
      {"version",
       [&] {
         VideoPacketDetail d = good;
         d.version = 9;
         return d;
       }(),
       payload.size(), "layout version 9"},
      {"data larger than the payload",
       [&] {
         VideoPacketDetail d = good;
         d.dataSize = 1000;
         return d;
       }(),
       payload.size(), "larger than its payload"},
      {"a side data entry cut short", good, payload.size() - 4, "does not fit"},
      {"more side data than there is",
       [&] {
         VideoPacketDetail d = good;
         d.sideDataCount = 3;
         return d;
       }(),
       payload.size(), "cut short"},
      {"bytes after the side data",
       [&] {
         VideoPacketDetail d = good;
         d.sideDataCount = 1;
         return d;
       }(),
       payload.size(), "bytes too many"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketPtr got(av_packet_alloc());
    std::string error;
    EXPECT_FALSE(video::DecodePacket(c.detail, payload.data(), c.length, got.get(), &error));
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    // A refused packet may already own side data, such as the first entry when the second is cut
    // short. This frees it and leaves the payload to its vector, which the next case uses again.
    av_packet_unref(got.get());
  }
}

// The lengths 63 and 64 lie on either side of the limit, where the NUL needs the last byte. The
// bytes \xc3\xbc are a UTF-8 letter outside the ASCII ranges that ValidName accepts.
TEST(RecordingLayout, InputNamesAreFileNames) {
  const std::string good[] = {"door", "Yard-2", "a.b_c", std::string(63, 'x')};
  for (const std::string& name : good) EXPECT_TRUE(video::ValidName(name)) << name;
  const std::string bad[] = {"", ".hidden", "..", "a/b", "a b", "t\xc3\xbcr", std::string(64, 'x')};
  for (const std::string& name : bad) EXPECT_FALSE(video::ValidName(name)) << name;
}

}  // namespace
