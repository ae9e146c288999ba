#include "camera/dts_filler.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace camera {

DtsFiller::DtsFiller(const AVFormatContext& input) : tracks_(input.nb_streams) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVStream& stream = *input.streams[i];
    Track& track = tracks_[i];
    const AVRational rate =
        stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
      track.frameDuration = av_rescale_q(1, av_inv_q(rate), stream.time_base);
    }
    track.delay = stream.codecpar->video_delay > 0 ? stream.codecpar->video_delay : 0;
    track.start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
  }
}

DtsFiller::~DtsFiller() {
  for (AVPacket* packet : queue_) av_packet_free(&packet);
}

void DtsFiller::FirstPts(const Track& track, AVPacket* packet) const {
  // A stream's first frame is shown `delay` frames after it is decoded.
  if (packet->pts == AV_NOPTS_VALUE) packet->pts = packet->dts + track.delay * Step(track, *packet);
}

int64_t DtsFiller::Step(const Track& track, const AVPacket& packet) const {
  return packet.duration > 0 ? packet.duration : track.frameDuration;
}

bool DtsFiller::Through(const AVPacket& packet) {
  if (!queue_.empty() || packet.dts == AV_NOPTS_VALUE) return false;
  if (packet.stream_index >= 0 && static_cast<size_t>(packet.stream_index) < tracks_.size()) {
    tracks_[packet.stream_index].last = packet.dts;
  }
  return true;
}

bool DtsFiller::Push(AVPacket* packet) {
  const int index = packet->stream_index;
  AVPacket* own = av_packet_alloc();
  if (own == nullptr) {
    av_packet_unref(packet);
    return false;
  }
  av_packet_move_ref(own, packet);
  if (index < 0 || static_cast<size_t>(index) >= tracks_.size()) {
    queue_.push_back(own);
    return true;
  }
  Track& track = tracks_[index];
  if (own->dts == AV_NOPTS_VALUE) {
    queue_.push_back(own);
    ++track.waiting;
    ++unresolved_;
    if (track.waiting > kMaxWaiting) GuessOldest(index);
    return true;
  }
  if (track.waiting > 0) {
    // Counted back from this one: the k-th waiting packet before it is k
    // frames earlier.
    int64_t back = 0;
    AVPacket* oldest = nullptr;
    for (auto it = queue_.rbegin(); it != queue_.rend() && track.waiting > 0; ++it) {
      AVPacket& earlier = **it;
      if (earlier.stream_index != index) continue;
      back += Step(track, earlier);
      if (earlier.dts != AV_NOPTS_VALUE) break;
      earlier.dts = own->dts - back;
      if (earlier.pts != AV_NOPTS_VALUE && earlier.dts > earlier.pts) earlier.dts = earlier.pts;
      oldest = &earlier;
      --track.waiting;
      --unresolved_;
    }
    track.waiting = 0;
    if (oldest != nullptr && track.last == AV_NOPTS_VALUE) FirstPts(track, oldest);
  }
  track.last = own->dts;
  queue_.push_back(own);
  return true;
}

void DtsFiller::GuessOldest(int index) {
  Track& track = tracks_[index];
  for (AVPacket* packet : queue_) {
    if (packet->stream_index != index || packet->dts != AV_NOPTS_VALUE) continue;
    const int64_t step = Step(track, *packet);
    if (track.last != AV_NOPTS_VALUE) {
      packet->dts = track.last + step;
    } else {
      const int64_t from = packet->pts != AV_NOPTS_VALUE ? packet->pts : track.start;
      packet->dts = from - track.delay * step;
    }
    if (packet->pts != AV_NOPTS_VALUE && packet->dts > packet->pts) packet->dts = packet->pts;
    if (track.last == AV_NOPTS_VALUE) FirstPts(track, packet);
    track.last = packet->dts;
    --track.waiting;
    --unresolved_;
    return;
  }
}

AVPacket* DtsFiller::Pop() {
  if (queue_.empty()) return nullptr;
  AVPacket* front = queue_.front();
  const int index = front->stream_index;
  const bool known = index < 0 || static_cast<size_t>(index) >= tracks_.size();
  if (!known && front->dts == AV_NOPTS_VALUE) return nullptr;
  queue_.pop_front();
  return front;
}

void DtsFiller::Flush() {
  for (size_t i = 0; i < tracks_.size(); ++i) {
    while (tracks_[i].waiting > 0) GuessOldest(static_cast<int>(i));
  }
}

}  // namespace camera
