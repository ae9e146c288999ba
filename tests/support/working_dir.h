// ScopedWorkingDir: makes a folder the working directory for one test (the
// core reads and writes core.xml there) and puts the previous one back.
#ifndef KORVID_TESTS_SUPPORT_WORKING_DIR_H_
#define KORVID_TESTS_SUPPORT_WORKING_DIR_H_

#include <fcntl.h>
#include <unistd.h>

#include <string>

class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir)
      : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), ok_(chdir(dir.c_str()) == 0) {}
  ~ScopedWorkingDir() {
    if (previous_ >= 0) {
      (void)fchdir(previous_);
      close(previous_);
    }
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

  bool ok() const { return ok_ && previous_ >= 0; }

 private:
  const int previous_;
  const bool ok_;
};

#endif  // KORVID_TESTS_SUPPORT_WORKING_DIR_H_
