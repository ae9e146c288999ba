// Reading core.xml: how long the start spends on a hostile settings file of
// 1 MiB. The parser looks every attribute up among its element's earlier
// ones, so one element's attributes cost time in the square of their number;
// the core refuses an element with more than kXmlMostAttributes before the
// parser runs. Prints, in milliseconds (median of the runs):
//   the 120,000-attribute file as the core reads it (refused by the bound)
//   the slowest file the bound lets through (elements of kXmlMostAttributes
//   attributes each, filling 1 MiB), and the deepest nesting allowed
//   the parser alone on one element of N attributes, and the scan alone
//   (no bound) on the same: quadratic against linear
//
//   core_xml_bench [--quick] [--runs N]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "monitor/core_settings.h"
#include "monitor/settings_file.h"
#include "monitor/xml_nesting.h"

namespace {

double NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double MedianMs(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = NowMs();
    work();
    times.push_back(NowMs() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string Attributes(size_t count, size_t from = 0) {
  std::string text;
  for (size_t i = from; i < from + count; ++i) text += " a" + std::to_string(i) + "=''";
  return text;
}

// One element with count attributes, cut to at most bytes.
std::string OneElement(size_t count, size_t bytes) {
  std::string text = "<Qorb><Memory Throttling='0'" + Attributes(count);
  if (text.size() > bytes - 12) text.resize(bytes - 12);
  return text + "/></Qorb>";
}

// Elements of perElement attributes each, up to bytes.
std::string ManyElements(size_t perElement, size_t bytes) {
  std::string text = "<Qorb><Memory Throttling='0'/>";
  const std::string element = "<x" + Attributes(perElement) + "/>";
  while (text.size() + element.size() + 7 <= bytes) text += element;
  return text + "</Qorb>";
}

std::string Nested(size_t depth) {
  std::string text = "<Qorb><Memory Throttling='0'/>";
  for (size_t i = 0; i < depth; ++i) text += "<a>";
  for (size_t i = 0; i < depth; ++i) text += "</a>";
  return text + "</Qorb>";
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      quick = true;
      runs = 1;
    } else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    }
  }
  const size_t bytes = quick ? 64 * 1024 : kSettingsFileMaxBytes;
  const size_t hostile = quick ? 8000 : 120000;

  printf("core.xml read (ParseThrottlingSetting), %zu-byte files, median of %d, ms\n", bytes, runs);
  const struct {
    const char* name;
    std::string text;
  } files[] = {
      {"one element, attributes to the end (refused)", OneElement(hostile, bytes)},
      {"elements at the attribute bound (slowest read)",
       ManyElements(kXmlMostAttributes - 1, bytes)},
      {"the deepest nesting allowed", Nested(quick ? 256 : kXmlMostDepth - 1)},
  };
  for (const auto& file : files) {
    ThrottlingSetting setting;
    const double ms = MedianMs(runs, [&] { setting = ParseThrottlingSetting(file.text); });
    printf("  %-48s %9.2f  %s\n", file.name, ms,
           setting.problem.empty() ? "(read)" : setting.problem.c_str());
  }

  printf("one element of N attributes: the parser alone against the scan alone, ms\n");
  printf("  %8s %12s %12s %10s\n", "N", "parser", "scan", "ratio");
  for (size_t count :
       quick ? std::vector<size_t>{500, 1000} : std::vector<size_t>{2000, 4000, 8000, 16000}) {
    const std::string text = OneElement(count, SIZE_MAX / 2) + std::string(4, '\0');
    const double parser = MedianMs(runs, [&] {
      TiXmlDocument document;
      document.Parse(text.c_str());
    });
    const double scan = MedianMs(runs, [&] { (void)XmlScan(text.c_str(), 100, SIZE_MAX); });
    printf("  %8zu %12.2f %12.3f %10.0f\n", count, parser, scan, parser / std::max(scan, 1e-3));
  }
  return 0;
}
