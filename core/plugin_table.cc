#include "core/plugin_table.h"

#include <utility>

PluginTable::PluginTable() { Publish({}); }

PluginTable::~PluginTable() = default;

void PluginTable::Insert(std::unique_ptr<PluginEntry> row, bool atFront) {
  std::vector<PluginEntry*> rows = Snapshot().rows_;
  if (atFront) {
    rows.insert(rows.begin(), row.get());
  } else {
    rows.push_back(row.get());
  }
  owned_.push_back(std::move(row));
  Publish(std::move(rows));
}

void PluginTable::Reorder(const std::vector<PluginEntry*>& order) { Publish(order); }

void PluginTable::Clear() { Publish({}); }

void PluginTable::Publish(std::vector<PluginEntry*> rows) {
  auto next = std::make_unique<Rows>();
  next->rows_ = std::move(rows);
  current_.store(next.get(), std::memory_order_release);
  published_.push_back(std::move(next));
}
