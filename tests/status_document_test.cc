// The status document as the plugins receive it at start.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "tests/bus_fixture.h"
#include "tests/support/plugin_sandbox.h"

namespace {

class StatusDocument : public BusFixture {
 protected:
  // The document as the first row received it (IOCTL kind 2: it is routed
  // to every plugin, none of which is its source).
  std::string Received() {
    std::string text;
    EXPECT_TRUE(box_.WaitFor([&](const std::vector<ProbeCall>& calls) {
      for (const ProbeCall& c : calls) {
        if (c.entry == PROBE_IOCTL && c.kind == KORVID_IOCTL_ROUTE_OTHERS &&
            c.payload.rfind("<?xml", 0) == 0) {
          EXPECT_EQ(c.payload.size(), c.length);  // no terminating NUL counted
          text = c.payload;
          return true;
        }
      }
      return false;
    }));
    return text;
  }

  // Sets the load duration of the row with this file name (from inside the
  // open pass, which runs before the document is built).
  void SetLoadDuration(const std::string& fileName, int64_t millis) {
    for (PluginEntry* row : core_->Plugins()) {
      if (row->fileName.ToStdString() == fileName) row->loadDuration = millis;
    }
  }
};

TEST_F(StatusDocument, ListsTheCoreThenEveryRowInTableOrder) {
  ProbeConfig amp = Identity(0x80000001);  // top bit set: printed negative
  amp.openReturn = 7;
  box_.AddProbe("a&b.so", amp);
  Probe& wide = box_.AddProbe("wide.so", Identity(0x1000));
  Probe& negative = box_.AddProbe("negative.so", Identity(0x60000));
  // Durations of 2^32 ms and more show their low 32 bits, as signed numbers.
  wide.onCall = [&](int entry, void*, void*) {
    if (entry == PROBE_OPEN) SetLoadDuration("wide.so", (int64_t{1} << 32) + 12);
  };
  negative.onCall = [&](int entry, void*, void*) {
    if (entry == PROBE_OPEN) SetLoadDuration("negative.so", (int64_t{1} << 32) - 1);
  };
  auto running = StartCore();
  const std::string text = Received();

  // Per row, in table order. Only the open durations (and the load duration
  // of a&b.so) are measured; they are taken from the table.
  auto plugin = [](const std::string& name, int openCode, int32_t loadTime, int32_t openTime,
                   const std::string& id) {
    return "<Plugin Filename=\"" + name + "\" Opened=\"1\" OpenCode=\"" + std::to_string(openCode) +
           "\" LoadTime=\"" + std::to_string(loadTime) + "\" OpenTime=\"" +
           std::to_string(openTime) + "\" ID=\"" + id + "\" />";
  };
  std::string rows;
  for (PluginEntry* r : core_->Plugins()) {
    const std::string file = r->fileName.ToStdString();
    const int32_t openTime = static_cast<int32_t>(r->openDuration);
    if (file == "a&b.so") {
      rows +=
          plugin("a&amp;b.so", 7, static_cast<int32_t>(r->loadDuration), openTime, "-2147483647");
    } else if (file == "wide.so") {
      rows += plugin("wide.so", 0, 12, openTime, "4096");
    } else {
      rows += plugin("negative.so", 0, -1, openTime, "393216");
    }
  }
  ASSERT_EQ("negative.so", core_->Plugins()[0]->fileName.ToStdString());  // 0x60000 first
  EXPECT_EQ(
      "<?xml ?><Qorb Delta=\"0\"><Modules><Module Name=\"Core\" Version=\"8.2.1.107318\" "
      "ID=\"-2147483648\"><Plugin Filename=\"qorbserver-test\" Opened=\"1\" OpenCode=\"0\" "
      "ID=\"-2147483648\" />" +
          rows + "</Module></Modules></Qorb>",
      text);
}

}  // namespace
