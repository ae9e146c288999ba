/*
 * The events between the camera source (camera.so) and the recorder
 * (recorder.so): identifiers, codes and payload layouts, for plugins that
 * want to take part (another recorder, a motion detector, a live viewer).
 *
 * The conversation, for one input of the camera:
 *
 *   camera    OFFER    queued, handle 0        "input 2, named door, is open"
 *   recorder  REQUEST  immediate broadcast,    "send me input 2 of camera 0x3001"
 *                      handle H of its choice
 *   camera    (a Read call with handle H, on a call thread, that streams:)
 *             STREAM   queued, handle H        the tracks: codecs, extradata,
 *                                              time bases, dimensions
 *             PACKET   queued, handle H        one packet, unchanged (no
 *             PACKET ...                       decoding), of any track
 *             END      queued, handle H        the input ended or failed; a new
 *                                              STREAM follows when it reopens
 *
 * Every event is in class 0x1. PACKET alone has code bit 24, so memory
 * throttling refuses packets (KORVID_POST_THROTTLED) and never the events
 * that say what a stream is or that it ended. The stream is posted from
 * inside the REQUEST's Read call, so the core's flow control applies: each
 * post waits until every plugin that took the previous one has let go of
 * it. A consumer that keeps a payload (WriteReply.keep) therefore sets the
 * pace of its stream, and the camera, which reads in real time, drops
 * packets until the next video key frame when a consumer falls behind or a
 * post is refused; it never leaves a gap that ends elsewhere, so a recording
 * stays decodable. A consumer that no longer wants a stream blocks its
 * handle (KorvidPostBlock); the Read call then ends.
 *
 * Layouts are little-endian, every field at the offset given, the same in
 * 32- and 64-bit builds (no pointers; 64-bit fields at multiples of 8).
 * Payloads may be unaligned: copy a header out with memcpy before reading
 * it. Numbers that name FFmpeg things (media type, codec, pixel or sample
 * format, side-data type, packet flags, colour properties) are FFmpeg's own
 * enumeration values, which both ends take from the same libraries at run
 * time. Readers check every size against the payload's length and refuse
 * what does not fit.
 *
 * Plain C (C99 to C17) or C++11 to C++20, like plugin_interface.h.
 */
#ifndef KORVID_EXAMPLES_VIDEO_EVENTS_H_
#define KORVID_EXAMPLES_VIDEO_EVENTS_H_

#include <stdint.h>

#include "plugin_interface.h"

/* Plugin identifiers. */
#define VIDEO_CAMERA_ID 0x3001u
#define VIDEO_RECORDER_ID 0x3002u

/* The class of every event below. */
#define VIDEO_CLASS KORVID_CLASS_01

/* Codes. Their queued keys are distinct bits under 0x4100, and PACKET's
 * has bit 25 (code bit 24, the throttled video bit, moved up), so one
 * mask takes the four queued codes (and no code outside 0x0200410F):
 *
 *   code                 path        key          payload            detail
 *   VIDEO_CODE_OFFER     queued      0x00004101   VideoOffer         -
 *   VIDEO_CODE_STREAM    queued, H   0x00004102   VideoStreamInfo    -
 *                                                 + tracks
 *   VIDEO_CODE_PACKET    queued, H   0x02004104   data + side data   VideoPacketDetail
 *   VIDEO_CODE_END       queued, H   0x00004108   reason (text)      VideoEndDetail
 *   VIDEO_CODE_REQUEST   broadcast   0x00004110   VideoRequest       -
 */
#define VIDEO_CODE_OFFER 0x00004101u
#define VIDEO_CODE_STREAM 0x00004102u
#define VIDEO_CODE_PACKET (KORVID_CODE_VIDEO_BIT | 0x00004104u)
#define VIDEO_CODE_END 0x00004108u
#define VIDEO_CODE_REQUEST 0x00004110u

/* Every layout's version word. */
#define VIDEO_LAYOUT_VERSION 1u

/* Bytes of an input's name with its terminating NUL, at most. A name is 1
 * to 63 of the characters A-Z a-z 0-9 . _ - and does not start with '.':
 * a recorder may use it as a file name. */
#define VIDEO_NAME_SIZE 64

/* AV_NOPTS_VALUE: a timestamp that is not known. */
#define VIDEO_NO_TIMESTAMP INT64_MIN

/* OFFER: the camera has opened an input (posted again after each reopen).
 * Ask for it with a REQUEST. */
typedef struct VideoOffer {
  uint32_t size;    /* 80 */
  uint32_t version; /* 1 */
  uint32_t input;   /* the input's index in the camera's settings */
  uint32_t reserved12;
  char name[VIDEO_NAME_SIZE]; /* NUL-terminated */
} VideoOffer;

/* REQUEST: an immediate broadcast (source 0) with a non-zero handle of the
 * asker's choice, unique among the streams of the process. The recorder
 * uses (its identifier << 16) | n. */
typedef struct VideoRequest {
  uint32_t size;    /* 16 */
  uint32_t version; /* 1 */
  uint32_t camera;  /* the identifier of the camera that offered the input */
  uint32_t input;   /* VideoOffer.input */
} VideoRequest;

/* STREAM: a VideoStreamInfo, then `tracks` VideoTrackInfo records, each
 * followed by its extradata and padded to a multiple of 8 bytes
 * (VideoTrackInfo.size counts all of it). Track i is the i-th record; a
 * PACKET names its track by that index. */
typedef struct VideoStreamInfo {
  uint32_t size;    /* 96: this record alone */
  uint32_t version; /* 1 */
  uint32_t tracks;  /* 1 to VIDEO_MAX_TRACKS */
  uint32_t input;   /* VideoOffer.input */
  /* Where this stream starts, in microseconds of the input's timeline: the
   * input's start time when the stream starts with the input, else the
   * presentation time of the key frame it starts with. A recorder that
   * subtracts it starts its file at 0. VIDEO_NO_TIMESTAMP when unknown. */
  int64_t startMicros;
  char name[VIDEO_NAME_SIZE]; /* the input's name, NUL-terminated */
  uint32_t reserved88;
  uint32_t reserved92;
} VideoStreamInfo;

#define VIDEO_MAX_TRACKS 32u
/* The largest extradata a track may carry. */
#define VIDEO_MAX_EXTRADATA (1u << 20)

/* One track: FFmpeg's codec parameters and stream properties, field by
 * field. The fields mean what the AVCodecParameters and AVStream fields of
 * the same names mean. */
typedef struct VideoTrackInfo {
  uint32_t size;      /* 152 + extradataSize, rounded up to a multiple of 8 */
  uint32_t mediaType; /* AVMediaType */
  uint32_t codecId;   /* AVCodecID */
  uint32_t codecTag;
  int32_t timeBaseNum; /* the packets' time base: AVStream.time_base */
  int32_t timeBaseDen;
  int64_t bitRate;
  int32_t format; /* AVPixelFormat or AVSampleFormat */
  int32_t profile;
  int32_t level;
  int32_t width;
  int32_t height;
  int32_t sampleAspectNum;
  int32_t sampleAspectDen;
  int32_t fieldOrder;
  int32_t colorRange;
  int32_t colorPrimaries;
  int32_t colorTransfer;
  int32_t colorSpace;
  int32_t chromaLocation;
  int32_t videoDelay;
  int32_t sampleRate;
  int32_t channels;     /* ch_layout.nb_channels */
  uint64_t channelMask; /* ch_layout.u.mask when channelOrder is native, else 0 */
  int32_t channelOrder; /* ch_layout.order */
  int32_t blockAlign;
  int32_t frameSize;
  int32_t initialPadding;
  int32_t trailingPadding;
  int32_t seekPreroll;
  int32_t bitsPerCodedSample;
  int32_t bitsPerRawSample;
  int32_t frameRateNum; /* AVStream.avg_frame_rate */
  int32_t frameRateDen;
  uint32_t disposition; /* AVStream.disposition */
  uint32_t extradataSize;
  /* extradataSize bytes follow, then padding. */
} VideoTrackInfo;

/* PACKET: the payload is the packet's data (dataSize bytes), then
 * sideDataCount side-data entries: a uint32_t type (AVPacketSideDataType),
 * a uint32_t size, the bytes, padded to a multiple of 4. The rest of the
 * description travels in the record's detail bytes. */
typedef struct VideoPacketDetail {
  uint32_t version; /* 1 */
  uint32_t track;   /* index of the track in the stream's STREAM event */
  int64_t pts;      /* in the track's time base; VIDEO_NO_TIMESTAMP when unknown */
  int64_t dts;
  int64_t duration;
  uint32_t flags;    /* AV_PKT_FLAG_*: bit 0 (VIDEO_PACKET_KEY) a key frame */
  uint32_t dataSize; /* the packet data's bytes at the start of the payload */
  /* Counts every packet the camera read from the input since it opened, so
   * a jump shows how many were dropped before this one. */
  uint64_t sequence;
  /* CLOCK_MONOTONIC nanoseconds: when the packet was due (for a paced file,
   * its place in the real-time schedule; otherwise when it was read), and
   * when the camera posted it. */
  int64_t dueNanos;
  int64_t postNanos;
  uint32_t sideDataCount;
  uint32_t reserved68;
} VideoPacketDetail;

#define VIDEO_PACKET_KEY 0x1u

/* END: the payload is a short text that says why ("end of input", "input
 * failed: ...", "camera closed"). */
typedef struct VideoEndDetail {
  uint32_t version; /* 1 */
  /* 1: the stream is over and the Read call returns; nothing more comes
   * with this handle. 0: the input will be opened again and a new STREAM
   * follows with the same handle. */
  uint32_t final;
} VideoEndDetail;

#ifdef __cplusplus
#define VIDEO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VIDEO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

VIDEO_STATIC_ASSERT(sizeof(VideoOffer) == 80, "VideoOffer");
VIDEO_STATIC_ASSERT(sizeof(VideoRequest) == 16, "VideoRequest");
VIDEO_STATIC_ASSERT(sizeof(VideoStreamInfo) == 96, "VideoStreamInfo");
VIDEO_STATIC_ASSERT(offsetof(VideoStreamInfo, startMicros) == 16, "VideoStreamInfo.startMicros");
VIDEO_STATIC_ASSERT(offsetof(VideoStreamInfo, name) == 24, "VideoStreamInfo.name");
VIDEO_STATIC_ASSERT(sizeof(VideoTrackInfo) == 152, "VideoTrackInfo");
VIDEO_STATIC_ASSERT(offsetof(VideoTrackInfo, bitRate) == 24, "VideoTrackInfo.bitRate");
VIDEO_STATIC_ASSERT(offsetof(VideoTrackInfo, channelMask) == 96, "VideoTrackInfo.channelMask");
VIDEO_STATIC_ASSERT(offsetof(VideoTrackInfo, extradataSize) == 148, "VideoTrackInfo.extradataSize");
VIDEO_STATIC_ASSERT(sizeof(VideoPacketDetail) == 72, "VideoPacketDetail");
VIDEO_STATIC_ASSERT(offsetof(VideoPacketDetail, pts) == 8, "VideoPacketDetail.pts");
VIDEO_STATIC_ASSERT(offsetof(VideoPacketDetail, sequence) == 40, "VideoPacketDetail.sequence");
VIDEO_STATIC_ASSERT(offsetof(VideoPacketDetail, sideDataCount) == 64,
                    "VideoPacketDetail.sideDataCount");
VIDEO_STATIC_ASSERT(sizeof(VideoPacketDetail) <= KORVID_DETAIL_SIZE, "detail bytes");
VIDEO_STATIC_ASSERT(sizeof(VideoEndDetail) == 8, "VideoEndDetail");

#undef VIDEO_STATIC_ASSERT

#endif /* KORVID_EXAMPLES_VIDEO_EVENTS_H_ */
