/*
 * Turns settings text into a RecorderSettings, one "key = value" line at a time. Number keys go
 * through a table of targets and limits, the other keys through a chain of comparisons. A line
 * that cannot be used adds a message with its line number and reading goes on, so one mistake does
 * not cost the rest. When a key repeats, the last usable line wins, except for record, which
 * collects names.
 */
#include "recorder/recorder_settings.h"

#include "plugin_settings.h"
#include "video/text.h"
#include "video/stream_layout.h"

namespace recorder {
void ReadRecorderSettings(FILE* file, RecorderSettings* settings,
                          std::vector<std::string>* problems) {
  // Every limit here fits an int, the largest being 3600000 for late_ms; the cast from long below
  // relies on that.
  struct Number {
    const char* key;
    int* value;
    long max;
  } numbers[] = {
      {"segment", &settings->segmentSeconds, 7L * 86400},
      {"retry", &settings->retrySeconds, 86400},
      {"late_ms", &settings->lateMillis, 3600L * 1000},
      {"write_delay_ms", &settings->writeDelayMillis, 60L * 1000},
      {"writers", &settings->writers, 64},
  };
  int line = 0;
  char key[64];
  char value[448];
  int got;
  while ((got = KorvidSettingsNext(file, &line, key, sizeof key, value, sizeof value)) != 0) {
    const std::string where = "line " + std::to_string(line) + ": ";
    // Only 0 ends the loop; a negative result stands for one bad line, and the next is still read.
    if (got < 0) {
      problems->push_back(where + "not a \"key = value\" line (or longer than 500 bytes)");
      continue;
    }
    const std::string name = key;
    bool known = false;
    for (const Number& number : numbers) {
      if (name != number.key) continue;
      known = true;
      long parsed = 0;
      if (video::ParseCount(value, number.max, &parsed)) {
        *number.value = static_cast<int>(parsed);
      } else {
        problems->push_back(where + name + " is a number from 0 to " + std::to_string(number.max) +
                            ", not \"" + value + "\"");
      }
    }
    if (known) {
      // The table's range starts at 0 for every key, so a zero for writers gets through it and is
      // turned into 1 here, after it was stored.
      if (name == "writers" && settings->writers == 0) {
        problems->push_back(where + "writers is a number from 1 to 64, not \"0\"");
        settings->writers = 1;
      }
      continue;
    }
    if (name == "folder") {
      if (value[0] == '\0') {
        problems->push_back(where + "folder is empty");
      } else {
        settings->folder = value;
      }
    } else if (name == "format") {
      const std::string format = value;
      if (format == "mp4") {
        settings->format = "mp4";
        settings->extension = "mp4";
      } else if (format == "matroska" || format == "mkv") {
        // Both spellings end up as the muxer name "matroska" with the extension "mkv"; the two
        // fields change together.
        settings->format = "matroska";
        settings->extension = "mkv";
      } else {
        problems->push_back(where +
                            video::Printf("format is mp4 or matroska, not \"%s\"", format.c_str()));
      }
    } else if (name == "record") {
      if (video::ValidName(value)) {
        settings->record.insert(value);
      } else {
        problems->push_back(where + "\"" + value + "\" is not an input name");
      }
    } else {
      problems->push_back(where + video::Printf("unknown key \"%s\"", name.c_str()));
    }
  }
}

}  // namespace recorder
