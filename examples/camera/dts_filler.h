// DtsFiller: gives every packet of an input a decoding time stamp, which
// every container needs. RTP leaves it out for the first packets of a video
// with B-frames, until libavformat has seen enough of the stream to tell.
// Such packets wait here, with every packet after them (the order stays),
// until their track's next packet with a dts comes: theirs are then counted
// back from it one frame duration each. A track that has no dts for
// kMaxWaiting packets, or that ends, gets its waiting packets' dts counted
// on from the previous one instead. The first packet of a track, if it has
// no presentation time either, is shown as many frames after its dts as the
// codec holds frames back. Packets that have a dts (every packet of a file)
// pass straight through, unchanged.
//
//   filler.Push(packet);                   // takes the packet's reference
//   while (AVPacket* ready = filler.Pop()) { ...; av_packet_free(&ready); }
//
// Used by the input thread that reads the packets.
#ifndef KORVID_EXAMPLES_CAMERA_DTS_FILLER_H_
#define KORVID_EXAMPLES_CAMERA_DTS_FILLER_H_

#include <stdint.h>

#include <deque>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace camera {

class DtsFiller {
 public:
  static constexpr int kMaxWaiting = 16;

  explicit DtsFiller(const AVFormatContext& input);
  ~DtsFiller();
  DtsFiller(const DtsFiller&) = delete;
  DtsFiller& operator=(const DtsFiller&) = delete;

  // True when the packet can go on at once (nothing waits, it has a dts);
  // the caller then keeps it. Otherwise Push it.
  bool Through(const AVPacket& packet);
  // Takes packet's reference (packet is left blank). False without memory
  // (the packet is then dropped).
  bool Push(AVPacket* packet);
  // The next packet that can go on, or null; the caller frees it.
  AVPacket* Pop();
  // The input ended: every packet can go on.
  void Flush();

 private:
  struct Track {
    int64_t frameDuration = 0;      // in the track's time base, 0 if unknown
    int64_t delay = 0;              // frames the codec holds back (B-frames)
    int64_t start = 0;              // the track's start time
    int64_t last = AV_NOPTS_VALUE;  // dts of its latest packet that has one
    int waiting = 0;                // its packets here without a dts
  };
  int64_t Step(const Track& track, const AVPacket& packet) const;
  // The first packet of a track without a pts (RTP's first key frame) gets
  // one: its dts plus the codec's delay.
  void FirstPts(const Track& track, AVPacket* packet) const;
  // Counts on from the track's latest dts for its oldest waiting packet.
  void GuessOldest(int index);

  std::vector<Track> tracks_;
  std::deque<AVPacket*> queue_;
  int unresolved_ = 0;  // packets in queue_ without a dts
};

}  // namespace camera

#endif  // KORVID_EXAMPLES_CAMERA_DTS_FILLER_H_
