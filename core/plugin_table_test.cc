#include "core/plugin_table.h"

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::unique_ptr<PluginEntry> Row(uint32_t id) {
  auto row = std::make_unique<PluginEntry>();
  row->info.pluginId = id;
  return row;
}

std::vector<uint32_t> Ids(const PluginTable::Rows& rows) {
  std::vector<uint32_t> ids;
  for (const PluginEntry* row : rows) ids.push_back(row->info.pluginId);
  return ids;
}

// A view once taken never changes, whatever the table does afterwards: appends
// past every growth of the array, a row put first, a new order, clearing.
TEST(PluginTable, ViewsNeverChange) {
  PluginTable table;
  const PluginTable::Rows& empty = table.Snapshot();
  table.Insert(Row(1), false);
  table.Insert(Row(2), false);
  const PluginTable::Rows& two = table.Snapshot();
  std::vector<uint32_t> expected = {1, 2};
  for (uint32_t id = 3; id <= 100; ++id) {
    table.Insert(Row(id), false);
    expected.push_back(id);
  }
  const PluginTable::Rows& hundred = table.Snapshot();
  EXPECT_EQ(Ids(hundred), expected);

  table.Insert(Row(0x60000), true);
  expected.insert(expected.begin(), 0x60000);
  const PluginTable::Rows& front = table.Snapshot();
  EXPECT_EQ(Ids(front), expected);
  table.Insert(Row(101), false);  // appends go on after a row was put first
  expected.push_back(101);
  EXPECT_EQ(Ids(table.Snapshot()), expected);

  std::vector<PluginEntry*> reversed(table.Snapshot().begin(), table.Snapshot().end());
  std::reverse(reversed.begin(), reversed.end());
  table.Reorder(reversed);
  EXPECT_EQ(table.Snapshot()[0]->info.pluginId, 101u);
  table.Clear();
  EXPECT_TRUE(table.Snapshot().empty());

  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(Ids(two), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(hundred.size(), 100u);
  EXPECT_EQ(hundred[99]->info.pluginId, 100u);
  EXPECT_EQ(front[0]->info.pluginId, 0x60000u);
  EXPECT_EQ(front.size(), 101u);
}

// A reader on another thread walks every view while rows are appended: it
// sees counts that never shrink and each row it was shown in its place. (The
// thread sanitizer checks the publication.)
TEST(PluginTable, ReaderWalksWhileRowsAreAppended) {
  PluginTable table;
  constexpr uint32_t kRows = 3000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    size_t seen = 0;
    while (!done.load()) {
      const PluginTable::Rows& rows = table.Snapshot();
      ASSERT_GE(rows.size(), seen);
      seen = rows.size();
      uint32_t next = 1;
      for (const PluginEntry* row : rows) ASSERT_EQ(row->info.pluginId, next++);
    }
  });
  for (uint32_t id = 1; id <= kRows; ++id) table.Insert(Row(id), false);
  done.store(true);
  reader.join();
  EXPECT_EQ(table.Snapshot().size(), kRows);
}

}  // namespace
