// Text for the video plugins' messages: printf into a std::string, and the
// text of an errno value (strerror_r, which any thread may call). Any
// thread; no state.
#ifndef KORVID_EXAMPLES_VIDEO_TEXT_H_
#define KORVID_EXAMPLES_VIDEO_TEXT_H_

#include <string>

namespace video {

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string ErrnoText(int error);

}  // namespace video

#endif  // KORVID_EXAMPLES_VIDEO_TEXT_H_
