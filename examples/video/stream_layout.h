// The payloads of video_events.h in and out of FFmpeg's structures: a STREAM
// event from an opened input and back into codec parameters, a PACKET's
// detail and payload from an AVPacket and back.
//
// Writers build into vectors the caller owns; readers check every size
// against the payload's length and say what is wrong in *error, so a broken
// or foreign payload is refused with a reason and never read past its end.
// No state: any thread.
#ifndef KORVID_EXAMPLES_VIDEO_STREAM_LAYOUT_H_
#define KORVID_EXAMPLES_VIDEO_STREAM_LAYOUT_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "video_events.h"

namespace video {

struct CodecParametersFree {
  void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersFree>;

// One track of a STREAM event, as read back.
struct Track {
  CodecParametersPtr parameters;
  AVRational timeBase{0, 1};
  AVRational frameRate{0, 1};
  uint32_t disposition = 0;
};

// A STREAM event, as read back.
struct StreamInfo {
  uint32_t input = 0;
  std::string name;
  int64_t startMicros = VIDEO_NO_TIMESTAMP;
  std::vector<Track> tracks;
};

// The STREAM payload for every stream of an opened input. False, with the
// reason, when the input has no stream or more than VIDEO_MAX_TRACKS, or a
// track's extradata is larger than VIDEO_MAX_EXTRADATA.
bool EncodeStream(const AVFormatContext& input, uint32_t index, const std::string& name,
                  int64_t startMicros, std::vector<uint8_t>* out, std::string* error);
// Overwrites startMicros in an encoded STREAM payload (one input, several
// streams starting at different places).
void SetStreamStart(std::vector<uint8_t>* payload, int64_t startMicros);
bool DecodeStream(const void* payload, size_t length, StreamInfo* out, std::string* error);

// Whether an input name is one that a file may be named after.
bool ValidName(const std::string& name);

// A PACKET's detail, and its payload when the packet has side data (without
// side data the payload is the packet's own data, which the caller posts as
// it is). `track` is the packet's stream index.
void EncodePacketDetail(const AVPacket& packet, uint64_t sequence, int64_t dueNanos,
                        VideoPacketDetail* detail);
void EncodePacketPayload(const AVPacket& packet, std::vector<uint8_t>* out);

// Points packet (freshly allocated or unreferenced) at a PACKET's payload:
// the data is the payload's (not copied, not reference-counted: valid for as
// long as the payload is), side data is copied into the packet. False, with
// the reason, when detail and payload do not agree.
bool DecodePacket(const VideoPacketDetail& detail, const void* payload, size_t length,
                  AVPacket* packet, std::string* error);

// The packet's pts (or dts) in microseconds, VIDEO_NO_TIMESTAMP if neither.
int64_t PacketMicros(const AVPacket& packet, AVRational timeBase);

}  // namespace video

#endif  // KORVID_EXAMPLES_VIDEO_STREAM_LAYOUT_H_
