/*
 * Reads one media input with libavformat on a thread of its own and fans its packets out to the
 * consumers' streams. The input thread opens the input, publishes its description, reads and if
 * asked paces the packets, and queues references to them; each Serve call empties one queue on its
 * caller's thread and posts through a StreamSender. Queues, cache and description are shared under
 * lock_, while the libavformat context is the input thread's alone until it ends. The cache lets a
 * late consumer begin without waiting for the next key frame. Shutting down means Stop, then
 * WaitForStreams, then destruction.
 */
#include "camera/camera_input.h"

#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <chrono>
#include <utility>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "camera/dts_filler.h"
#include "camera/stream_sender.h"
#include "plugin_log.h"
#include "video/text.h"
#include "video/clock.h"
#include "video/stream_layout.h"
#include "video_events.h"

namespace camera {
namespace {

// The input thread's stack: libavformat probes an input by decoding a few
// frames on the calling thread, deeper than a call thread's budget allows.
constexpr size_t kInputStackBytes = 1u << 20;
// A paced input is read ahead of its schedule by up to kAheadMaxNanos, in
// batches: the input thread sleeps until the next packet is kAheadMinNanos
// from due, so it wakes some five times a second rather than once a packet.
constexpr int64_t kAheadMaxNanos = 300 * video::kNanosPerMilli;
// The gap between the two limits sets the wake-up rate: each sleep lasts at least 300 - 100 = 200
// ms.
constexpr int64_t kAheadMinNanos = 100 * video::kNanosPerMilli;
// After the first failure to open an input, the same failure is logged at
// most this often.
constexpr int64_t kRepeatLogNanos = 60 * video::kNanosPerSecond;

std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(error, text, sizeof text);
  return text;
}

// One decimal is kept: 12340000000 ns gives "12.3".
std::string Seconds(int64_t nanos) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", static_cast<double>(nanos) / 1e9);
  return text;
}

// "video h264 1920x1080 30 fps, audio aac 48000 Hz 2 channels"
std::string DescribeTracks(const AVFormatContext& context) {
  std::string text;
  for (unsigned i = 0; i < context.nb_streams; ++i) {
    const AVStream& stream = *context.streams[i];
    const AVCodecParameters& p = *stream.codecpar;
    const char* type = av_get_media_type_string(p.codec_type);
    char line[160];
    if (p.codec_type == AVMEDIA_TYPE_VIDEO) {
      // A zero denominator means the rate is unknown and must not be divided by; it is shown as 0.
      // Four significant digits turn 30000/1001 into 29.97.
      const double fps = stream.avg_frame_rate.den != 0 ? av_q2d(stream.avg_frame_rate) : 0;
      snprintf(line, sizeof line, "video %s %dx%d %.4g fps", avcodec_get_name(p.codec_id), p.width,
               p.height, fps);
    } else if (p.codec_type == AVMEDIA_TYPE_AUDIO) {
      snprintf(line, sizeof line, "audio %s %d Hz %d channels", avcodec_get_name(p.codec_id),
               p.sample_rate, p.ch_layout.nb_channels);
    } else {
      snprintf(line, sizeof line, "%s %s", type != nullptr ? type : "unknown",
               avcodec_get_name(p.codec_id));
    }
    if (!text.empty()) text += ", ";
    text += line;
  }
  return text;
}

// A packet reference, or null without memory.
AVPacket* Reference(const AVPacket& packet) { return av_packet_clone(&packet); }

}  // namespace

// One entry of a stream's queue or of the cache.
struct CameraInput::Item {
  enum Kind { kStream, kPacket, kEnd };
  Kind kind = kPacket;
  // kPacket: a reference of its own.
  AVPacket* packet = nullptr;
  // Set for key frames of the reference track alone, see Deliver.
  bool key = false;
  int64_t micros = 0;
  // When to post the packet, on the monotonic clock; for an unpaced input, the time it was read.
  int64_t dueNanos = 0;
  // The packet's number within this opening, counted over all tracks from 1. A gap shows a
  // consumer's stream where packets were dropped.
  uint64_t sequence = 0;
  size_t bytes = 0;
  // kStream: the description, with this stream's start.
  std::shared_ptr<const std::vector<uint8_t>> description;
  // kEnd:
  std::string reason;
  // True when the input will not be opened again; after a non-final end the stream stays and gets
  // a new description.
  bool final = false;
};

// One consumer's stream: its queue, filled by the input thread and emptied
// by its Serve call. Guarded by the input's lock_.
struct CameraInput::Stream {
  Stream(uint32_t h, const std::string& label, size_t backlogBytes)
      : handle(h),
        behindReport(label, "the stream fell behind: its " + std::to_string(backlogBytes >> 10) +
                                " KiB backlog was full") {}
  const uint32_t handle;
  std::deque<Item> items;
  size_t bytes = 0;      // of the packets in items
  bool started = false;  // has its STREAM for the input's current opening
  bool behind = false;   // dropping until a key frame that fits
  bool ended = false;    // a final END is queued: nothing more goes in
  DropReport behindReport;
  // Waited on with lock_ by the Serve call that owns the stream.
  std::condition_variable changed;
};

CameraInput::CameraInput(uint32_t index, InputSettings settings, size_t backlogBytes,
                         KorvidCallback post)
    : index_(index),
      settings_(std::move(settings)),
      backlogBytes_(backlogBytes),
      post_(post),
      shownUrl_(ShownUrl(settings_.url)) {}

// Joins nothing and waits for nobody: the input thread must have been joined by Stop, and the
// Serve calls must be gone, since both use these members.
CameraInput::~CameraInput() {
  std::lock_guard<std::mutex> guard(lock_);
  ClearCache();
  CloseInput();
}

// An Item has no destructor that frees its packet, and copying or moving one leaves the same
// pointer in both, so just one of the two may be passed here. Items without a packet are left
// alone, and av_packet_free nulls the pointer, so a second call on the same Item does nothing.
void CameraInput::FreeItem(Item* item) {
  if (item->packet != nullptr) av_packet_free(&item->packet);
}

// The caller holds lock_ and sets cacheValid_ and cacheFromStart_ to match; an empty cache alone
// does not say whether caching goes on.
void CameraInput::ClearCache() {
  for (Item& item : cache_) FreeItem(&item);
  cache_.clear();
  cacheBytes_ = 0;
}

void* CameraInput::Main(void* self) {
  static_cast<CameraInput*>(self)->Run();
  return nullptr;
}

bool CameraInput::Start() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kInputStackBytes);
  const int error = pthread_create(&thread_, &attributes, &CameraInput::Main, this);
  pthread_attr_destroy(&attributes);
  // Remembered so that Stop joins only a thread that exists.
  threadStarted_ = error == 0;
  if (!threadStarted_) {
    KorvidLog(LOG_ERR, "camera", "%s: no thread for the input: %s", Name().c_str(),
              video::ErrnoText(error).c_str());
  }
  return threadStarted_;
}

// Ends the input thread and wakes the Serve calls, but does not wait for the latter;
// WaitForStreams does. A blocking libavformat call gives up when it next polls Interrupted.
void CameraInput::Stop() {
  stopping_.store(true);
  {
    // The flag is set before lock_ is taken. A waiter has then either seen the flag or is already
    // asleep when the notification comes; without the lock it could be missed between a waiter's
    // check and its sleep.
    std::lock_guard<std::mutex> guard(lock_);
    wake_.notify_all();
    for (auto& stream : streams_) stream->changed.notify_all();
  }
  // Joined with lock_ released, because the input thread takes it to publish its final end.
  if (threadStarted_) pthread_join(thread_, nullptr);
  threadStarted_ = false;
}

// False means that Serve calls were still running at the deadline, so the input must not be
// destroyed yet. After Stop the count can only fall, as Serve turns new calls away. The deadline
// is a MonotonicNanos value, taken as steady_clock's own count.
bool CameraInput::WaitForStreams(int64_t deadlineNanos) {
  std::unique_lock<std::mutex> guard(lock_);
  const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadlineNanos)};
  return serveGone_.wait_until(guard, deadline, [this] { return serveCalls_ == 0; });
}

// libavformat polls this during blocking operations, and a non-zero result aborts them. The abort
// reaches the caller as an ordinary error code, so timedOut_ records that the deadline was the
// cause.
int CameraInput::Interrupted(void* self) {
  CameraInput* input = static_cast<CameraInput*>(self);
  if (input->stopping_.load()) return 1;
  const int64_t deadline = input->deadlineNanos_.load();
  if (deadline != 0 && video::MonotonicNanos() > deadline) {
    input->timedOut_.store(true);
    return 1;
  }
  return 0;
}

// Zero or less removes the deadline. Each call also clears timedOut_, so callers must read that
// flag before they set the next deadline.
void CameraInput::SetDeadline(int seconds) {
  timedOut_.store(false);
  deadlineNanos_.store(seconds > 0 ? video::MonotonicNanos() + seconds * video::kNanosPerSecond
                                   : 0);
}

// Sleeps until dueNanos, or returns at once if that has passed. False means the input is stopping,
// and the caller must give up.
bool CameraInput::WaitUntil(int64_t dueNanos) {
  std::unique_lock<std::mutex> guard(lock_);
  const std::chrono::steady_clock::time_point due{std::chrono::nanoseconds(dueNanos)};
  wake_.wait_until(guard, due, [this] { return stopping_.load(); });
  return !stopping_.load();
}

// Opens, reads to the end, closes, and starts over after retrySeconds if that is above 0. Each
// return follows a PublishEnd marked final, which the Serve calls and later consumers rely on to
// learn that nothing more comes.
void CameraInput::Run() {
  int64_t lastFailureLog = 0;
  std::string lastFailure;
  uint64_t failures = 0;
  for (;;) {
    std::string why;
    const bool opened = OpenInput(&why);
    const bool again = settings_.retrySeconds > 0 && !stopping_.load();
    const std::string retry =
        again ? "; opening it again in " + std::to_string(settings_.retrySeconds) + " s" : "";
    if (opened) {
      failures = 0;
      lastFailure.clear();
      const Ending ending = ReadPackets();
      CloseInput();
      // Worked out again, since a stop may have come while packets were read; the end published
      // next must then be final.
      const bool more = again && !stopping_.load();
      PublishEnd(ending.reason, !more);
      if (ending.failed) {
        KorvidLog(LOG_ERR, "camera", "%s: %s after %s s, %" PRIu64 " packets%s", Name().c_str(),
                  ending.reason.c_str(), Seconds(ending.nanos).c_str(), ending.packets,
                  more ? retry.c_str() : "");
      } else if (!stopping_.load()) {
        // The end of a live input is unexpected and logged as a warning; a file simply runs out.
        KorvidLog(settings_.live ? LOG_WARNING : LOG_INFO, "camera",
                  "%s: %s after %s s, %" PRIu64 " packets%s", Name().c_str(), ending.reason.c_str(),
                  Seconds(ending.nanos).c_str(), ending.packets, more ? retry.c_str() : "");
      }
      if (!more) return;
    } else {
      if (stopping_.load()) {
        PublishEnd("camera closed", true);
        return;
      }
      ++failures;
      const int64_t now = video::MonotonicNanos();
      // A first or changed failure is logged at once, a repeated one after 60 s. With a retry
      // every 5 s and openings that fail immediately, the first failure is logged, the next 11 are
      // silent, and the one at 60 s reports 13 tries.
      if (failures == 1 || why != lastFailure || now - lastFailureLog >= kRepeatLogNanos) {
        if (failures == 1 || why != lastFailure) {
          KorvidLog(LOG_ERR, "camera", "%s: cannot open %s: %s%s", Name().c_str(),
                    shownUrl_.c_str(), why.c_str(), retry.c_str());
        } else {
          KorvidLog(LOG_ERR, "camera", "%s: still cannot open %s after %" PRIu64 " tries: %s%s",
                    Name().c_str(), shownUrl_.c_str(), failures, why.c_str(), retry.c_str());
        }
        lastFailure = why;
        lastFailureLog = now;
      }
      if (!again) {
        PublishEnd("cannot open the input: " + why, true);
        return;
      }
    }
    if (!WaitUntil(video::MonotonicNanos() + settings_.retrySeconds * video::kNanosPerSecond)) {
      // Streams may already hold a non-final end from the last opening; this one tells them that
      // no other follows.
      PublishEnd("camera closed", true);
      return;
    }
  }
}

// On success context_ owns the opened input and the description is published. On failure the
// context has been freed on every path and context_ is untouched.
bool CameraInput::OpenInput(std::string* why) {
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) {
    *why = "no memory";
    return false;
  }
  // Set before the opening, so that connecting can be interrupted too.
  context->interrupt_callback.callback = &CameraInput::Interrupted;
  context->interrupt_callback.opaque = this;
  const AVInputFormat* format = nullptr;
  if (!settings_.format.empty()) {
    format = av_find_input_format(settings_.format.c_str());
    if (format == nullptr) {
      avformat_free_context(context);
      *why = "libavformat has no input format \"" + settings_.format + "\"";
      return false;
    }
  }
  AVDictionary* options = nullptr;
  for (const auto& option : settings_.options) {
    av_dict_set(&options, option.first.c_str(), option.second.c_str(), 0);
  }
  // A plain path is always a file, whatever it looks like ("a:b.mp4").
  std::string url = settings_.url;
  if (!settings_.live && url.rfind("file:", 0) != 0) url = "file:" + url;

  // A listening input may wait for its peer without limit, and only a stop ends that wait. Once
  // the peer is there, reading the stream information is timed as usual.
  SetDeadline(settings_.listen ? 0 : settings_.timeoutSeconds);
  int result = avformat_open_input(&context, url.c_str(), format, &options);  // frees on failure
  // Copied now, because the next SetDeadline clears the flag.
  const bool openTimedOut = timedOut_.load();
  // avformat_open_input leaves the options that nothing consumed in the dictionary. They are
  // reported after the first successful opening only, so that reopening does not repeat the
  // warnings.
  if (result >= 0 && !optionsWarned_) {
    const AVDictionaryEntry* left = nullptr;
    while ((left = av_dict_get(options, "", left, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
      KorvidLog(LOG_WARNING, "camera", "%s: the input takes no option %s; it is ignored",
                Name().c_str(), left->key);
    }
    optionsWarned_ = true;
  }
  av_dict_free(&options);
  // The timeout and the stop are tested before the library's code, which for both would only say
  // that the call was interrupted.
  if (result < 0) {
    *why = openTimedOut ? "no answer within " + std::to_string(settings_.timeoutSeconds) + " s"
           : stopping_.load() ? "camera closed"
                              : ErrorText(result);
    SetDeadline(0);
    return false;
  }
  SetDeadline(settings_.timeoutSeconds);
  result = avformat_find_stream_info(context, nullptr);
  const bool infoTimedOut = timedOut_.load();
  SetDeadline(0);
  if (result < 0) {
    *why = infoTimedOut
               ? "no stream information within " + std::to_string(settings_.timeoutSeconds) + " s"
               : "no stream information: " + ErrorText(result);
    avformat_close_input(&context);
    return false;
  }

  std::vector<uint8_t> description;
  const int64_t start =
      context->start_time != AV_NOPTS_VALUE ? context->start_time : VIDEO_NO_TIMESTAMP;
  if (!video::EncodeStream(*context, index_, Name(), start, &description, why)) {
    avformat_close_input(&context);
    return false;
  }
  context_ = context;
  // Fixed at opening: ReadPackets skips tracks with a higher index, which the published
  // description lacks.
  tracks_ = static_cast<int>(context->nb_streams);
  // The first video track decides where streams may join; without video it is track 0. With audio
  // as track 0 and video as track 1, it is 1.
  referenceTrack_ = 0;
  for (int i = 0; i < tracks_; ++i) {
    if (context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      referenceTrack_ = i;
      break;
    }
  }
  KorvidLog(LOG_INFO, "camera", "%s: opened %s (%s): %s", Name().c_str(), shownUrl_.c_str(),
            context->iformat->name, DescribeTracks(*context).c_str());
  // Published before the offer is posted, so that a consumer answering the offer at once finds the
  // description.
  Publish(std::move(description), start);

  VideoOffer offer;
  // The whole struct is posted as bytes, so the unused end of the name must be zero too.
  memset(&offer, 0, sizeof offer);
  offer.size = sizeof offer;
  offer.version = VIDEO_LAYOUT_VERSION;
  offer.input = index_;
  snprintf(offer.name, sizeof offer.name, "%s", Name().c_str());
  const int32_t offered = KorvidPostQueued(post_, VIDEO_CAMERA_ID, VIDEO_CLASS, VIDEO_CODE_OFFER,
                                           &offer, sizeof offer, 0);
  // A refused offer does not close the input: consumers that already have a stream still get its
  // packets.
  if (offered != KORVID_POST_OK) {
    KorvidLog(LOG_WARNING, "camera", "%s: the core did not take the offer of the input (%d)",
              Name().c_str(), static_cast<int>(offered));
  }
  return true;
}

// Called after reading and again by the destructor; avformat_close_input nulls the pointer, so the
// second call does nothing.
void CameraInput::CloseInput() {
  if (context_ != nullptr) avformat_close_input(&context_);
  context_ = nullptr;
}

// Reads until the end, an error or a stop, and reports which it was. Packets go to Pass either
// directly or by way of the filler, which may hold some back until later ones have arrived.
CameraInput::Ending CameraInput::ReadPackets() {
  Ending ending;
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) {
    ending.reason = "reading failed: no memory";
    ending.failed = true;
    return ending;
  }
  DtsFiller filler(*context_);
  Pacer pacer;
  const int64_t opened = video::MonotonicNanos();
  bool stopped = false;
  for (;;) {
    // Set afresh for each read, so the timeout measures silence and not the length of the stream.
    // It is removed after the read, so that sleeping in Pass does not count.
    SetDeadline(settings_.timeoutSeconds);
    const int result = av_read_frame(context_, packet);
    const bool timedOut = timedOut_.load();
    SetDeadline(0);
    if (result < 0) {
      // The stop comes first: it aborts the read with an error code of its own, which must not be
      // logged as a failure.
      if (stopping_.load()) {
        ending.reason = "camera closed";
      } else if (timedOut) {
        ending.reason = "no data for " + std::to_string(settings_.timeoutSeconds) + " s";
        ending.failed = true;
      } else if (result == AVERROR_EOF) {
        ending.reason = "end of input";
      } else {
        ending.reason = "reading failed: " + ErrorText(result);
        ending.failed = true;
      }
      break;
    }
    // A stream that appeared after the input opened is not in the
    // description; its packets are not sent.
    if (packet->stream_index < 0 || packet->stream_index >= tracks_) {
      av_packet_unref(packet);
      continue;
    }
    if (filler.Through(*packet)) {
      stopped = !Pass(packet, &pacer, &ending);
      av_packet_unref(packet);
    } else {
      // Nothing unreferences packet on this path: the loop relies on Push taking its contents over
      // before the next read reuses it.
      filler.Push(packet);
    }
    while (!stopped) {
      AVPacket* ready = filler.Pop();
      if (ready == nullptr) break;
      stopped = !Pass(ready, &pacer, &ending);
      // A popped packet belongs to this loop and is freed whether or not it was delivered; the
      // queues hold references of their own.
      av_packet_free(&ready);
    }
    if (stopped) {
      ending.reason = "camera closed";
      break;
    }
  }
  // At the end of the input, or after an error, the packets still held in the filler go out before
  // Run publishes the end. After a stop nobody would send them.
  if (!stopped && !stopping_.load()) {
    filler.Flush();
    while (AVPacket* ready = filler.Pop()) {
      const bool passed = Pass(ready, &pacer, &ending);
      av_packet_free(&ready);
      if (!passed) break;
    }
  }
  av_packet_free(&packet);
  ending.nanos = video::MonotonicNanos() - opened;
  return ending;
}

// Works out when the packet is due, sleeps if that is far off, and delivers it. False means the
// input is stopping and the packet was not delivered. The packet stays the caller's.
bool CameraInput::Pass(AVPacket* packet, Pacer* pacer, Ending* ending) {
  ++ending->packets;
  int64_t due = video::MonotonicNanos();
  if (settings_.pace) {
    const AVStream& stream = *context_->streams[packet->stream_index];
    // The decoding time is preferred because it rises in reading order, while presentation times
    // can step back between frames.
    const int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (ts != AV_NOPTS_VALUE) {
      const int64_t micros = av_rescale_q(ts, stream.time_base, AV_TIME_BASE_Q);
      // The first timestamp of any track anchors the schedule for all, which keeps the tracks'
      // offsets to each other. If it is 2000000 us, a packet at 2500000 us is due 500 ms after the
      // first.
      if (pacer->firstMicros == VIDEO_NO_TIMESTAMP) {
        pacer->firstMicros = micros;
        pacer->startNanos = due;
      }
      due = pacer->startNanos + (micros - pacer->firstMicros) * 1000;
    } else if (pacer->lastDue != 0) {
      // Without a timestamp the packet goes out together with the one before it.
      due = pacer->lastDue;
    }
    // Read ahead, in batches: once the next packet is due more than
    // kAheadMaxNanos from now, sleep until it is kAheadMinNanos away. Each
    // stream posts a packet when it is due.
    if (due - video::MonotonicNanos() > kAheadMaxNanos && !WaitUntil(due - kAheadMinNanos)) {
      return false;
    }
  }
  pacer->lastDue = due;
  Deliver(*packet, due, ending->packets);
  return true;
}

// Begins a new opening for everyone: the cache restarts empty, and each stream will get the new
// description before its next packet. Items still queued from the previous opening stay and are
// sent first.
void CameraInput::Publish(std::vector<uint8_t> description, int64_t startMicros) {
  std::lock_guard<std::mutex> guard(lock_);
  description_ = std::make_shared<const std::vector<uint8_t>>(std::move(description));
  startMicros_ = startMicros;
  ClearCache();
  cacheValid_ = true;
  cacheFromStart_ = true;
  seenKey_ = false;
  for (auto& stream : streams_) stream->started = false;
}

// The caller holds lock_ and has checked that there is a description. It is copied because the
// start time written into it differs from stream to stream.
void CameraInput::StartStream(Stream* stream, int64_t startMicros) {
  auto description = std::make_shared<std::vector<uint8_t>>(*description_);
  video::SetStreamStart(description.get(), startMicros);
  Item item;
  item.kind = Item::kStream;
  item.description = std::move(description);
  stream->items.push_back(std::move(item));
  stream->started = true;
}

// Queues a reference to the packet for one stream, with lock_ held by the caller; true if it was
// queued. A stream that has not started first gets its description, which does not count towards
// the backlog.
bool CameraInput::Push(Stream* stream, const AVPacket& packet, bool key, int64_t micros,
                       int64_t dueNanos, uint64_t sequence) {
  if (stream->ended) return false;
  const size_t bytes = static_cast<size_t>(packet.size);
  if (!stream->started) {
    // A stream joins at the input's first packet or at a key frame.
    if (!cacheFromStart_ && !key) return false;
    StartStream(stream, cacheFromStart_ ? startMicros_ : micros);
  }
  // After a gap, other frames may depend on dropped ones, so all tracks wait for a key frame that
  // fits. With a backlog of 1000000 bytes and 990000 queued, a 20000-byte packet is dropped, and
  // so is a 5000-byte one after it, although it would fit. A key frame of 60000 resumes the stream
  // once 940000 or less are queued.
  if (stream->behind) {
    if (!key || stream->bytes + bytes > backlogBytes_) {
      stream->behindReport.Drop(bytes);
      return false;
    }
    stream->behind = false;
    stream->behindReport.End(micros, video::MonotonicNanos());
  } else if (stream->bytes + bytes > backlogBytes_) {
    stream->behind = true;
    stream->behindReport.Begin(micros);
    stream->behindReport.Drop(bytes);
    return false;
  }
  Item item;
  item.packet = Reference(packet);
  if (item.packet == nullptr) {
    // No memory for a reference: a gap like any other, up to a key frame.
    stream->behind = true;
    stream->behindReport.Begin(micros);
    stream->behindReport.Drop(bytes);
    return false;
  }
  item.key = key;
  item.micros = micros;
  item.dueNanos = dueNanos;
  item.sequence = sequence;
  item.bytes = bytes;
  stream->items.push_back(std::move(item));
  stream->bytes += bytes;
  return true;
}

// Adds one packet to the cache and offers it to each stream, all under one hold of lock_, so that
// a Serve call joining meanwhile neither misses the packet nor gets it twice.
void CameraInput::Deliver(const AVPacket& packet, int64_t dueNanos, uint64_t sequence) {
  // Limited to the reference track, since other tracks, such as audio, can flag their packets as
  // key too and would restart the cache in mid-picture.
  const bool key = packet.stream_index == referenceTrack_ && (packet.flags & AV_PKT_FLAG_KEY) != 0;
  const int64_t micros =
      video::PacketMicros(packet, context_->streams[packet.stream_index]->time_base);
  const size_t bytes = static_cast<size_t>(packet.size);
  std::lock_guard<std::mutex> guard(lock_);
  if (key) {
    // The first key frame keeps what came before it (audio that starts a
    // little earlier): a stream that starts there starts with the input.
    if (seenKey_) {
      // With audio A1, A2, then key frames K1 and K2, the cache holds A1 A2 K1 after the first key
      // frame and just K2 after the second.
      ClearCache();
      // This also revives a cache that was given up for its size.
      cacheValid_ = true;
      cacheFromStart_ = false;
    }
    seenKey_ = true;
  }
  if (cacheValid_) {
    Item item;
    // The limit is that of a stream's backlog, so the whole cache fits into a new stream's empty
    // queue and Serve can replay it without checking sizes.
    item.packet = cacheBytes_ + bytes <= backlogBytes_ ? Reference(packet) : nullptr;
    if (item.packet == nullptr) {
      // A cache with a packet missing could not be decoded from its start, so it is given up
      // entirely. Until a later key frame refills it, new streams wait for a key frame.
      ClearCache();
      cacheValid_ = false;
      cacheFromStart_ = false;
    } else {
      item.key = key;
      item.micros = micros;
      item.dueNanos = dueNanos;
      item.sequence = sequence;
      item.bytes = bytes;
      cache_.push_back(std::move(item));
      cacheBytes_ += bytes;
    }
  }
  for (auto& stream : streams_) {
    // Its Serve call waits for a packet only when the queue is empty; one
    // that waits for the front packet's time needs no wake-up.
    const bool wasEmpty = stream->items.empty();
    if (Push(stream.get(), packet, key, micros, dueNanos, sequence) && wasEmpty) {
      stream->changed.notify_one();
    }
  }
}

// Without a description, a consumer arriving between two openings waits for the next one. After a
// final end, finished_ and endReason_ let Serve answer a newcomer directly.
void CameraInput::PublishEnd(const std::string& reason, bool final) {
  std::lock_guard<std::mutex> guard(lock_);
  description_.reset();
  ClearCache();
  cacheValid_ = false;
  cacheFromStart_ = false;
  if (final) {
    finished_ = true;
    endReason_ = reason;
  }
  for (auto& stream : streams_) {
    if (stream->ended) continue;
    stream->behindReport.Flush();
    stream->behind = false;
    // A stream that was sent no description in this opening has nothing to end, so it hears of the
    // final end only. This also keeps failed retries from repeating the end.
    if (stream->started || final) {
      Item item;
      item.kind = Item::kEnd;
      item.reason = reason;
      item.final = final;
      stream->items.push_back(std::move(item));
      stream->changed.notify_one();
    }
    stream->started = false;
    stream->ended = final;
  }
}

// Runs one consumer's stream on the calling thread until the input stops or the sender reports
// that the stream is over. lock_ is held throughout, except while waiting or sending.
void CameraInput::Serve(uint32_t handle) {
  char label[VIDEO_NAME_SIZE + 32];
  snprintf(label, sizeof label, "%s, stream 0x%08" PRIx32, Name().c_str(), handle);
  std::unique_lock<std::mutex> guard(lock_);
  if (stopping_.load()) return;
  ++serveCalls_;
  streams_.push_back(std::make_unique<Stream>(handle, label, backlogBytes_));
  // Kept while other Serve calls add and erase their own streams, so streams_ must be a container
  // whose iterators survive that, as std::list's do.
  const auto self = std::prev(streams_.end());
  Stream* stream = self->get();
  if (finished_) {
    Item item;
    item.kind = Item::kEnd;
    item.reason = endReason_;
    item.final = true;
    stream->items.push_back(std::move(item));
    stream->ended = true;
  } else if (description_ != nullptr && cacheValid_ && !cache_.empty()) {
    // The start must match the first packet sent: the input's own start if the cache reaches back
    // that far, otherwise the time of the key frame at its front.
    StartStream(stream, cacheFromStart_ ? startMicros_ : cache_.front().micros);
    for (const Item& cached : cache_) {
      Item item = cached;
      // The copied Item still points to the cache's packet; it must get its own reference before
      // anything can free it.
      item.packet = Reference(*cached.packet);
      if (item.packet == nullptr) {  // no memory: the rest comes with a key frame
        stream->behind = true;
        stream->behindReport.Begin(cached.micros);
        break;
      }
      stream->bytes += item.bytes;
      stream->items.push_back(std::move(item));
    }
  }

  StreamSender sender(post_, handle, label);
  for (;;) {
    stream->changed.wait(guard, [&] { return stopping_.load() || !stream->items.empty(); });
    if (stopping_.load()) break;
    // A packet of a paced input goes out when it is due.
    const Item& front = stream->items.front();
    if (front.kind == Item::kPacket && front.dueNanos > video::MonotonicNanos()) {
      const std::chrono::steady_clock::time_point due{std::chrono::nanoseconds(front.dueNanos)};
      // Only a stop cuts this wait short. Items queued meanwhile go behind the front one, so they
      // do not matter yet.
      if (stream->changed.wait_until(guard, due, [this] { return stopping_.load(); })) break;
    }
    Item item = std::move(stream->items.front());
    stream->items.pop_front();
    // Taken off before sending, so the packet being sent no longer counts towards the backlog.
    if (item.kind == Item::kPacket) stream->bytes -= item.bytes;
    // A post from a call thread can block until its previous payload copy is retired. Holding
    // lock_ meanwhile would stall the input thread and the other streams.
    guard.unlock();
    bool more = true;
    switch (item.kind) {
      case Item::kStream:
        more = sender.SendStream(*item.description);
        break;
      case Item::kPacket:
        more = sender.SendPacket(*item.packet, item.key, item.micros, item.sequence, item.dueNanos);
        break;
      case Item::kEnd:
        more = sender.SendEnd(item.reason, item.final);
        break;
    }
    guard.lock();
    FreeItem(&item);
    if (!more) break;
  }
  uint64_t unsent = 0;
  // What is left must be freed by hand, as erasing the stream would drop the pointers without
  // freeing the packets.
  for (Item& item : stream->items) {
    if (item.kind == Item::kPacket) ++unsent;
    FreeItem(&item);
  }
  stream->behindReport.Flush();
  // Read before the erase, which destroys the stream and its report.
  const uint64_t behind = stream->behindReport.Total();
  streams_.erase(self);
  --serveCalls_;
  // Notified with lock_ held, so that WaitForStreams cannot return, and the input be destroyed,
  // before this call is done with the condition variable.
  serveGone_.notify_all();
  guard.unlock();
  // The input may be gone by now, so only local values are passed on.
  sender.Finish(unsent, behind);
}

}  // namespace camera
