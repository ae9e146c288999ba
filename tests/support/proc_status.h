// Fields of a process's status as /proc/PID/status shows it.
#ifndef KORVID_TESTS_SUPPORT_PROC_STATUS_H_
#define KORVID_TESTS_SUPPORT_PROC_STATUS_H_

#include <stdlib.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

// The value of one field ("Umask", "SigBlk") in a status text; empty when absent.
inline std::string StatusField(const std::string& statusText, const std::string& field) {
  std::istringstream in(statusText);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      const size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

inline std::string ProcStatusText(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ProcStatusField(pid_t pid, const std::string& field) {
  return StatusField(ProcStatusText(pid), field);
}

// Whether a signal-set field (SigBlk, SigIgn, SigCgt) holds the signal.
inline bool MaskHas(const std::string& hexMask, int sig) {
  return ((strtoull(hexMask.c_str(), nullptr, 16) >> (sig - 1)) & 1) != 0;
}

#endif  // KORVID_TESTS_SUPPORT_PROC_STATUS_H_
