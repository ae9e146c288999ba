// Recording: what the recorder makes of one stream (one handle): a file,
// then the next one, for as long as the stream lasts.
//
//   event            no file                          a file is open
//   STREAM           the next packet starts a file    closed; the next packet
//                    where the stream starts          starts a new one
//   PACKET           a key frame starts a file once   written; a key frame past
//                    the retry time is over           the segment length starts
//                                                     the next file
//   write fails      -                                closed; no file until a
//                                                     key frame after `retry` s
//   END              -                                closed
//
// Files start at the stream's start or at a key frame, so each one decodes
// from its first packet. The stream itself has gaps only up to key frames
// (the camera's promise); a gap that does not end at one (the sequence
// numbers show it) is skipped to the next key frame all the same.
//
// Used by the recorder's writer thread only.
#ifndef KORVID_EXAMPLES_RECORDER_RECORDING_H_
#define KORVID_EXAMPLES_RECORDER_RECORDING_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "recorder/recorder_settings.h"
#include "recorder/recording_file.h"
#include "video/stream_layout.h"
#include "video_events.h"

namespace recorder {

class Recording {
 public:
  // folder: where the inputs' folders go (absolute or relative to the
  // working directory).
  Recording(uint32_t handle, const RecorderSettings& settings, const std::string& folder);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  void Describe(const void* payload, size_t length);
  void Write(const VideoPacketDetail& detail, const void* payload, size_t length);
  void End(const std::string& reason, bool final);
  // Closes the file (the recorder closes).
  void Close();

 private:
  struct Figures {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t late = 0;
    uint64_t missing = 0;  // sequence numbers skipped: packets the camera dropped
    uint64_t refused = 0;  // packets the muxer would not take
    std::string refusedWhy;
    int64_t firstMicros = VIDEO_NO_TIMESTAMP;
    int64_t lastMicros = VIDEO_NO_TIMESTAMP;
    int64_t maxPostDelay = 0;
    int64_t maxDueDelay = 0;
  };

  bool StartFile(int64_t startMicros, int64_t now);
  void FinishFile();
  // A file could not be made or written: logs (repeats at most once a
  // minute), closes it, waits `retry` seconds for the next key frame.
  void Fail(const std::string& why, int64_t now);
  bool MakeFolder(const std::string& path, std::string* error);

  const RecorderSettings& settings_;
  const std::string folder_;

  std::string label_;  // the input's name once described
  bool described_ = false;
  video::StreamInfo stream_;
  std::vector<int> map_;  // track -> the file's stream, -1: not recorded
  int referenceTrack_ = 0;
  RecordingFile file_;
  bool startPending_ = false;  // the next packet starts a file
  bool waitKey_ = false;       // skipping to a key frame
  int64_t retryAtNanos_ = 0;
  int64_t fileStartMicros_ = 0;
  uint64_t lastSequence_ = 0;
  Figures figures_;
  std::string lastFailure_;
  int64_t lastFailureLog_ = 0;
  uint64_t failures_ = 0;
  AVPacket* packet_ = nullptr;
};

}  // namespace recorder

#endif  // KORVID_EXAMPLES_RECORDER_RECORDING_H_
