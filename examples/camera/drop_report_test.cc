#include "camera/drop_report.h"

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t kSecond = 1000000000;

// What the code under test writes to standard error, line by line.
class StderrCapture {
 public:
  StderrCapture() : file_(tmpfile()), saved_(dup(STDERR_FILENO)) {
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    fclose(file_);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    rewind(file_);
    char line[2048];
    while (fgets(line, sizeof line, file_) != nullptr) {
      std::string text = line;
      const size_t name = text.find("camera: ");
      lines.push_back(name == std::string::npos ? text : text.substr(name));
    }
    return lines;
  }

 private:
  FILE* file_;
  int saved_;
};

// A gap is reported when it closes; gaps closing within the quiet time are
// summed into the next line; Flush reports the sum and a gap still open.
TEST(CameraDropReport, GapsAreReportedAtMostEveryTenSecondsAndAllAtTheEnd) {
  StderrCapture capture;
  camera::DropReport report("door, stream 0x30020001", "the core refused them: memory is low");
  const auto gap = [&](int64_t from, int packets, int64_t to, int64_t now) {
    report.Begin(from);
    for (int i = 0; i < packets; ++i) report.Drop(2048);
    report.End(to, now);
  };
  gap(3200000, 3, 5000000, 100 * kSecond);   // reported at once
  gap(6100000, 2, 7000000, 101 * kSecond);   // within 10 s: held
  gap(8000000, 1, 9000000, 109 * kSecond);   // still held
  gap(9500000, 4, 11000000, 110 * kSecond);  // 10 s on: the three together
  report.Begin(12000000);
  report.Drop(1024);
  report.Flush();
  EXPECT_EQ(11u, report.Total());
  const std::vector<std::string> want = {
      "camera: door, stream 0x30020001: dropped 3 packets (6 KiB) in 1 gap between 3.200 s and "
      "5.000 s, each until a key frame: the core refused them: memory is low\n",
      "camera: door, stream 0x30020001: dropped 7 packets (14 KiB) in 3 gaps between 6.100 s and "
      "11.000 s, each until a key frame: the core refused them: memory is low\n",
      "camera: door, stream 0x30020001: dropped 1 packets (1 KiB) from 12.000 s to the end of the "
      "stream: the core refused them: memory is low\n",
  };
  EXPECT_EQ(want, capture.Lines());
}

}  // namespace
