// RecordingFile: one file of a recording, written with libavformat's muxer
// (stream copy: packets go in as they came, timestamps moved to the file's
// own start).
//
//   Open    creates the file (it must not exist yet) and writes its header
//   Write   one packet; kRefused when the muxer will not take this packet
//           (its timestamps), kFailed when writing failed (a full disk): the
//           file cannot go on and should be closed
//   Close   writes the trailer (an MP4 file's index) and closes it
//
// Used by one thread at a time (the recorder's writer).
#ifndef KORVID_EXAMPLES_RECORDER_RECORDING_FILE_H_
#define KORVID_EXAMPLES_RECORDER_RECORDING_FILE_H_

#include <stdint.h>

#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "video/stream_layout.h"

namespace recorder {

class RecordingFile {
 public:
  RecordingFile() = default;
  ~RecordingFile();
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  // Opens `path` with the muxer `format` for the tracks of `stream` whose
  // entry in `map` is not -1 (map[i]: the file's stream for track i). The
  // file starts at startMicros of the input's timeline. False with the
  // reason; nothing is left open then (an empty file may be left behind
  // when the header could not be written).
  bool Open(const std::string& path, const std::string& format, const video::StreamInfo& stream,
            const std::vector<int>& map, int64_t startMicros, std::string* error);

  enum class Result { kWritten, kRefused, kFailed };
  // `packet` is in its track's time base, stream_index the track; both are
  // changed.
  Result Write(AVPacket* packet, std::string* error);

  // False with the reason when the trailer or the last bytes could not be
  // written. Does nothing when not open.
  bool Close(std::string* error);

  bool IsOpen() const { return context_ != nullptr; }
  const std::string& Path() const { return path_; }

 private:
  struct Output {
    int stream = -1;            // the file's stream, -1: not recorded
    AVRational timeBase{0, 1};  // the track's
    int64_t offset = 0;         // the file's start in the track's time base
    int64_t lastDts = INT64_MIN;
  };

  AVFormatContext* context_ = nullptr;
  std::vector<Output> outputs_;
  std::string path_;
};

}  // namespace recorder

#endif  // KORVID_EXAMPLES_RECORDER_RECORDING_FILE_H_
