// The recorder's settings file, recorder.conf in the core's settings folder:
//
//   folder = recordings   # under the core's state folder, unless absolute
//   format = mp4          # mp4 or matroska
//   segment = 900         # seconds of video per file (cut at a key frame);
//                         # 0: one file for as long as the stream lasts
//   record = door         # inputs to record (the key repeats); none: all
//   retry = 10            # seconds after a file failed before the next try
//   late_ms = 500         # a packet written this long after it was due is late
//   writers = 1           # writer threads; each stream stays with one of them
//   write_delay_ms = 0    # waits this long before each packet it writes, as
//                         # a slow disk would (for trying out and tests)
//
// A recording of input NAME goes to FOLDER/NAME/NAME-YYYYMMDD-HHMMSS.EXT
// (UTC; "-2", "-3" ... when that name is taken).
#ifndef KORVID_EXAMPLES_RECORDER_RECORDER_SETTINGS_H_
#define KORVID_EXAMPLES_RECORDER_RECORDER_SETTINGS_H_

#include <stdint.h>
#include <stdio.h>

#include <set>
#include <string>
#include <vector>

namespace recorder {

struct RecorderSettings {
  std::string folder;          // absolute, or relative to the state folder
  std::string format = "mp4";  // libavformat's muxer name: "mp4" or "matroska"
  std::string extension = "mp4";
  int segmentSeconds = 900;
  std::set<std::string> record;  // empty: every input
  int retrySeconds = 10;
  int lateMillis = 500;
  int writeDelayMillis = 0;
  int writers = 1;

  bool Wants(const std::string& name) const { return record.empty() || record.count(name) != 0; }
};

// Reads a settings file; lines that cannot be used are skipped and
// described in *problems ("line 3: ..."). folder stays as written.
void ReadRecorderSettings(FILE* file, RecorderSettings* settings,
                          std::vector<std::string>* problems);

}  // namespace recorder

#endif  // KORVID_EXAMPLES_RECORDER_RECORDER_SETTINGS_H_
