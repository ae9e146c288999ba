// Text for the video plugins' messages: printf into a std::string, and the
// text of an errno value (strerror_r, which any thread may call); and counts
// read from their settings files. Any thread; no state.
#ifndef KORVID_EXAMPLES_VIDEO_TEXT_H_
#define KORVID_EXAMPLES_VIDEO_TEXT_H_

#include <string>

namespace video {

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string ErrnoText(int error);
// A decimal count from 0 to max that is the whole of text (no sign, no
// space); false, with *out untouched, for anything else.
bool ParseCount(const char* text, long max, long* out);

}  // namespace video

#endif  // KORVID_EXAMPLES_VIDEO_TEXT_H_
