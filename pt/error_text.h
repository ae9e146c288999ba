// pt::ErrorText: the text of an errno value, from any thread.
#ifndef KORVID_PT_ERROR_TEXT_H_
#define KORVID_PT_ERROR_TEXT_H_

#include <string.h>

#include <string>

namespace pt {

// The GNU strerror_r: thread-safe, returns the text (in the buffer, or a
// static one of its own).
inline std::string ErrorText(int error) {
  char buffer[128];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace pt

#endif  // KORVID_PT_ERROR_TEXT_H_
