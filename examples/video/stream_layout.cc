/*
 * Flattens codec parameters and packets into byte records and parses them back. A STREAM payload
 * is one VideoStreamInfo and then a VideoTrackInfo per track, each followed by its extradata and
 * zero padding; a track's size field leads the reader to the next one. A PACKET is a fixed detail
 * plus a payload of data and side data entries. Writer and reader must round alike, to 8 for
 * tracks and to 4 for side data, because the readers insist that the last record ends exactly at
 * the payload's end.
 */
#include "video/stream_layout.h"

#include <stdio.h>
#include <string.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace video {
namespace {

constexpr size_t kTrackRecord = sizeof(VideoTrackInfo);

// Rounds up to a multiple of `to`, which must not be 0: 13 to 8 gives 16, and 16 stays 16.
size_t RoundUp(size_t value, size_t to) { return (value + to - 1) / to * to; }

// Copies the record out, since its place in the payload need not be aligned for Record. The caller
// has checked that sizeof(Record) bytes are there.
template <typename Record>
Record ReadRecord(const uint8_t* at) {
  Record record;
  memcpy(&record, at, sizeof record);
  return record;
}

void EncodeTrack(const AVStream& stream, std::vector<uint8_t>* out) {
  const AVCodecParameters& p = *stream.codecpar;
  VideoTrackInfo track;
  // Clears padding bytes too, so that no leftover stack contents go into the payload.
  memset(&track, 0, sizeof track);
  const uint32_t extradata =
      p.extradata != nullptr && p.extradata_size > 0 ? static_cast<uint32_t>(p.extradata_size) : 0;
  track.size = static_cast<uint32_t>(RoundUp(kTrackRecord + extradata, 8));
  track.mediaType = static_cast<uint32_t>(p.codec_type);
  track.codecId = static_cast<uint32_t>(p.codec_id);
  track.codecTag = p.codec_tag;
  track.timeBaseNum = stream.time_base.num;
  track.timeBaseDen = stream.time_base.den;
  track.bitRate = p.bit_rate;
  track.format = p.format;
  track.profile = p.profile;
  track.level = p.level;
  track.width = p.width;
  track.height = p.height;
  track.sampleAspectNum = p.sample_aspect_ratio.num;
  track.sampleAspectDen = p.sample_aspect_ratio.den;
  track.fieldOrder = p.field_order;
  track.colorRange = p.color_range;
  track.colorPrimaries = p.color_primaries;
  track.colorTransfer = p.color_trc;
  track.colorSpace = p.color_space;
  track.chromaLocation = p.chroma_location;
  track.videoDelay = p.video_delay;
  track.sampleRate = p.sample_rate;
  track.channels = p.ch_layout.nb_channels;
  track.channelOrder = p.ch_layout.order;
  // `u` is a union: with a custom order it holds a pointer instead of a mask, so the mask is read
  // for the native order alone.
  track.channelMask = p.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? p.ch_layout.u.mask : 0;
  track.blockAlign = p.block_align;
  track.frameSize = p.frame_size;
  track.initialPadding = p.initial_padding;
  track.trailingPadding = p.trailing_padding;
  track.seekPreroll = p.seek_preroll;
  track.bitsPerCodedSample = p.bits_per_coded_sample;
  track.bitsPerRawSample = p.bits_per_raw_sample;
  track.frameRateNum = stream.avg_frame_rate.num;
  track.frameRateDen = stream.avg_frame_rate.den;
  track.disposition = static_cast<uint32_t>(stream.disposition);
  track.extradataSize = extradata;

  // An offset, not a pointer, because resize may move the bytes. It also fills the new ones with
  // 0, which makes the padding after the extradata.
  const size_t at = out->size();
  out->resize(at + track.size, 0);
  memcpy(out->data() + at, &track, sizeof track);
  if (extradata != 0) memcpy(out->data() + at + kTrackRecord, p.extradata, extradata);
}

// Parses the track record at `at`, of which `left` bytes remain in the payload. `out` is filled
// only once everything has succeeded; on an earlier return the smart pointer frees the half-built
// parameters.
bool DecodeTrack(const uint8_t* at, size_t left, Track* out, std::string* error) {
  if (left < kTrackRecord) {
    *error = "a track record is cut short";
    return false;
  }
  const VideoTrackInfo track = ReadRecord<VideoTrackInfo>(at);
  // The lower bound on size keeps the extradata inside the record and makes DecodeStream advance
  // by at least one record; the upper bound keeps both inside the payload.
  if (track.extradataSize > VIDEO_MAX_EXTRADATA ||
      track.size < kTrackRecord + track.extradataSize || track.size > left || track.size % 8 != 0) {
    *error = "a track record's sizes do not fit the payload";
    return false;
  }
  if (track.timeBaseNum <= 0 || track.timeBaseDen <= 0) {
    *error = "a track has no time base";
    return false;
  }
  CodecParametersPtr parameters(avcodec_parameters_alloc());
  if (!parameters) {
    *error = "no memory for codec parameters";
    return false;
  }
  AVCodecParameters& p = *parameters;
  p.codec_type = static_cast<AVMediaType>(track.mediaType);
  p.codec_id = static_cast<AVCodecID>(track.codecId);
  p.codec_tag = track.codecTag;
  p.bit_rate = track.bitRate;
  p.format = track.format;
  p.profile = track.profile;
  p.level = track.level;
  p.width = track.width;
  p.height = track.height;
  p.sample_aspect_ratio = AVRational{track.sampleAspectNum, track.sampleAspectDen};
  p.field_order = static_cast<AVFieldOrder>(track.fieldOrder);
  p.color_range = static_cast<AVColorRange>(track.colorRange);
  p.color_primaries = static_cast<AVColorPrimaries>(track.colorPrimaries);
  p.color_trc = static_cast<AVColorTransferCharacteristic>(track.colorTransfer);
  p.color_space = static_cast<AVColorSpace>(track.colorSpace);
  p.chroma_location = static_cast<AVChromaLocation>(track.chromaLocation);
  p.video_delay = track.videoDelay;
  p.sample_rate = track.sampleRate;
  // A native mask is used only if it yields the stated channel count. Mask 0x3 with 2 channels
  // becomes stereo; with 6 channels, or with another order, just the count survives and the order
  // is left unspecified.
  if (track.channels > 0) {
    if (track.channelOrder != AV_CHANNEL_ORDER_NATIVE ||
        av_channel_layout_from_mask(&p.ch_layout, track.channelMask) != 0 ||
        p.ch_layout.nb_channels != track.channels) {
      av_channel_layout_uninit(&p.ch_layout);
      p.ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
      p.ch_layout.nb_channels = track.channels;
    }
  }
  p.block_align = track.blockAlign;
  p.frame_size = track.frameSize;
  p.initial_padding = track.initialPadding;
  p.trailing_padding = track.trailingPadding;
  p.seek_preroll = track.seekPreroll;
  p.bits_per_coded_sample = track.bitsPerCodedSample;
  p.bits_per_raw_sample = track.bitsPerRawSample;
  if (track.extradataSize != 0) {
    // FFmpeg's parsers may read a little past the extradata and expect zeros there, hence the
    // padding. It must come from FFmpeg's allocator, because avcodec_parameters_free releases it.
    p.extradata =
        static_cast<uint8_t*>(av_mallocz(track.extradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (p.extradata == nullptr) {
      *error = "no memory for extradata";
      return false;
    }
    memcpy(p.extradata, at + kTrackRecord, track.extradataSize);
    p.extradata_size = static_cast<int>(track.extradataSize);
  }
  out->parameters = std::move(parameters);
  out->timeBase = AVRational{track.timeBaseNum, track.timeBaseDen};
  out->frameRate = AVRational{track.frameRateNum, track.frameRateDen};
  out->disposition = track.disposition;
  return true;
}

}  // namespace

// One byte of VIDEO_NAME_SIZE is kept for the terminating NUL. Refusing a leading dot rules out
// "." and ".." as well as hidden files.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() >= VIDEO_NAME_SIZE || name[0] == '.') return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Replaces what `out` held; after a failure it may contain the header and some tracks. The name
// should already pass ValidName: it is not checked here, but DecodeStream refuses one that does
// not.
bool EncodeStream(const AVFormatContext& input, uint32_t index, const std::string& name,
                  int64_t startMicros, std::vector<uint8_t>* out, std::string* error) {
  if (input.nb_streams == 0) {
    *error = "the input has no streams";
    return false;
  }
  if (input.nb_streams > VIDEO_MAX_TRACKS) {
    *error = "the input has " + std::to_string(input.nb_streams) + " streams, more than " +
             std::to_string(VIDEO_MAX_TRACKS);
    return false;
  }
  VideoStreamInfo info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  info.version = VIDEO_LAYOUT_VERSION;
  info.tracks = input.nb_streams;
  info.input = index;
  info.startMicros = startMicros;
  snprintf(info.name, sizeof info.name, "%s", name.c_str());
  out->assign(reinterpret_cast<const uint8_t*>(&info),
              reinterpret_cast<const uint8_t*>(&info) + sizeof info);
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVCodecParameters& p = *input.streams[i]->codecpar;
    // The sign is tested first, since a negative size would turn into a huge unsigned one.
    // EncodeTrack relies on this limit.
    if (p.extradata_size < 0 || static_cast<uint32_t>(p.extradata_size) > VIDEO_MAX_EXTRADATA) {
      *error = "stream " + std::to_string(i) + " has " + std::to_string(p.extradata_size) +
               " bytes of extradata";
      return false;
    }
    EncodeTrack(*input.streams[i], out);
  }
  return true;
}

void SetStreamStart(std::vector<uint8_t>* payload, int64_t startMicros) {
  // A payload too short to hold the header is left as it is.
  if (payload->size() < sizeof(VideoStreamInfo)) return;
  memcpy(payload->data() + offsetof(VideoStreamInfo, startMicros), &startMicros,
         sizeof startMicros);
}

// Checks the header, then walks the tracks, with `at` on the start of the next record. `out` is
// partly filled when a track is refused, so use it only after true.
bool DecodeStream(const void* payload, size_t length, StreamInfo* out, std::string* error) {
  const uint8_t* bytes = static_cast<const uint8_t*>(payload);
  if (bytes == nullptr || length < sizeof(VideoStreamInfo)) {
    *error = "the stream description is cut short (" + std::to_string(length) + " bytes)";
    return false;
  }
  const VideoStreamInfo info = ReadRecord<VideoStreamInfo>(bytes);
  if (info.version != VIDEO_LAYOUT_VERSION || info.size != sizeof info) {
    *error = "the stream description has version " + std::to_string(info.version) + " and size " +
             std::to_string(info.size);
    return false;
  }
  if (info.tracks == 0 || info.tracks > VIDEO_MAX_TRACKS) {
    *error = "the stream description has " + std::to_string(info.tracks) + " tracks";
    return false;
  }
  // ValidName takes a std::string, which is built by reading up to a NUL; without one in the array
  // that read would run past the field.
  if (memchr(info.name, '\0', sizeof info.name) == nullptr || !ValidName(info.name)) {
    *error = "the stream's name is not a valid input name";
    return false;
  }
  out->input = info.input;
  out->name = info.name;
  out->startMicros = info.startMicros;
  out->tracks.clear();
  size_t at = sizeof info;
  for (uint32_t i = 0; i < info.tracks; ++i) {
    Track track;
    if (!DecodeTrack(bytes + at, length - at, &track, error)) {
      *error = "track " + std::to_string(i) + ": " + *error;
      return false;
    }
    // DecodeTrack has checked this size against the bytes left, so `at` cannot pass `length` and
    // `length - at` cannot wrap.
    at += ReadRecord<VideoTrackInfo>(bytes + at).size;
    out->tracks.push_back(std::move(track));
  }
  if (at != length) {
    *error = "the stream description has " + std::to_string(length - at) + " bytes too many";
    return false;
  }
  return true;
}

void EncodePacketDetail(const AVPacket& packet, uint64_t sequence, int64_t dueNanos,
                        VideoPacketDetail* detail) {
  memset(detail, 0, sizeof *detail);
  detail->version = VIDEO_LAYOUT_VERSION;
  detail->track = static_cast<uint32_t>(packet.stream_index);
  detail->pts = packet.pts;
  detail->dts = packet.dts;
  detail->duration = packet.duration;
  detail->flags = static_cast<uint32_t>(packet.flags);
  // Counts the data without the side data, which tells DecodePacket where the entries begin.
  detail->dataSize = static_cast<uint32_t>(packet.size);
  detail->sequence = sequence;
  detail->dueNanos = dueNanos;
  detail->sideDataCount = static_cast<uint32_t>(packet.side_data_elems);
}

// Lays out the data, then per side data entry an 8-byte head (type, size) and its bytes padded to
// 4. With 5 bytes of data and entries of 10 and 3 bytes that is 5 + (8 + 12) + (8 + 4) = 37.
void EncodePacketPayload(const AVPacket& packet, std::vector<uint8_t>* out) {
  size_t total = static_cast<size_t>(packet.size);
  for (int i = 0; i < packet.side_data_elems; ++i) {
    total += 8 + RoundUp(packet.side_data[i].size, 4);
  }
  out->assign(total, 0);
  if (packet.size > 0) memcpy(out->data(), packet.data, static_cast<size_t>(packet.size));
  size_t at = static_cast<size_t>(packet.size);
  for (int i = 0; i < packet.side_data_elems; ++i) {
    const AVPacketSideData& side = packet.side_data[i];
    const uint32_t head[2] = {static_cast<uint32_t>(side.type), static_cast<uint32_t>(side.size)};
    memcpy(out->data() + at, head, sizeof head);
    if (side.size > 0) memcpy(out->data() + at + sizeof head, side.data, side.size);
    at += sizeof head + RoundUp(side.size, 4);
  }
}

// A refusal may come after some fields and side data were set, so the caller unreferences the
// packet in either case.
bool DecodePacket(const VideoPacketDetail& detail, const void* payload, size_t length,
                  AVPacket* packet, std::string* error) {
  if (detail.version != VIDEO_LAYOUT_VERSION) {
    *error = "the packet has layout version " + std::to_string(detail.version);
    return false;
  }
  if (detail.dataSize > length || detail.dataSize > INT32_MAX) {
    *error = "the packet's data size " + std::to_string(detail.dataSize) +
             " is larger than its payload of " + std::to_string(length) + " bytes";
    return false;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(payload);
  // The cast is needed because AVPacket has no const data pointer. The packet's buf stays null, so
  // unreferencing it does not free the payload.
  packet->data = const_cast<uint8_t*>(bytes);
  packet->size = static_cast<int>(detail.dataSize);
  packet->pts = detail.pts;
  packet->dts = detail.dts;
  packet->duration = detail.duration;
  packet->flags = static_cast<int>(detail.flags);
  packet->stream_index = static_cast<int>(detail.track);
  size_t at = detail.dataSize;
  for (uint32_t i = 0; i < detail.sideDataCount; ++i) {
    uint32_t head[2];
    if (length - at < sizeof head) {
      *error = "the packet's side data is cut short";
      return false;
    }
    memcpy(head, bytes + at, sizeof head);
    at += sizeof head;
    // The plain size is compared before the rounded one: where size_t has 32 bits, rounding
    // 0xffffffff up to 4 wraps to 0 and would pass alone.
    if (head[0] >= AV_PKT_DATA_NB || head[1] > length - at || RoundUp(head[1], 4) > length - at) {
      *error = "the packet's side data entry " + std::to_string(i) + " does not fit";
      return false;
    }
    uint8_t* side =
        av_packet_new_side_data(packet, static_cast<AVPacketSideDataType>(head[0]), head[1]);
    if (side == nullptr) {
      *error = "no memory for the packet's side data";
      return false;
    }
    if (head[1] > 0) memcpy(side, bytes + at, head[1]);
    at += RoundUp(head[1], 4);
  }
  if (at != length) {
    *error = "the packet's payload has " + std::to_string(length - at) + " bytes too many";
    return false;
  }
  return true;
}

// A pts of 2048 in a time base of 1/12800 is 0.16 s, so 160000.
int64_t PacketMicros(const AVPacket& packet, AVRational timeBase) {
  const int64_t ts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  if (ts == AV_NOPTS_VALUE) return VIDEO_NO_TIMESTAMP;
  return av_rescale_q(ts, timeBase, AV_TIME_BASE_Q);
}

}  // namespace video
