#include "core/plugin_table.h"

#include <algorithm>
#include <utility>

namespace {
constexpr size_t kInitialCapacity = 16;
}  // namespace

PluginTable::PluginTable() {
  Rebuild(nullptr, 0, kInitialCapacity);
  Publish(0);
}

PluginTable::~PluginTable() = default;

void PluginTable::Insert(std::unique_ptr<PluginEntry> row, bool atFront) {
  PluginEntry* const entry = row.get();
  owned_.push_back(std::move(row));
  if (atFront) {
    // Every published slot keeps its row, so the shift goes into a new array.
    std::vector<PluginEntry*> rows;
    rows.reserve(used_ + 1);
    rows.push_back(entry);
    rows.insert(rows.end(), array_, array_ + used_);
    Rebuild(rows.data(), rows.size(), std::max(capacity_, rows.size()));
    Publish(rows.size());
    return;
  }
  if (used_ == capacity_) Rebuild(array_, used_, 2 * capacity_);
  // A slot no published view includes: no reader looks at it yet.
  array_[used_] = entry;
  Publish(used_ + 1);
}

void PluginTable::Reorder(const std::vector<PluginEntry*>& order) {
  Rebuild(order.data(), order.size(), std::max(order.size(), kInitialCapacity));
  Publish(order.size());
}

void PluginTable::Clear() {
  Rebuild(nullptr, 0, kInitialCapacity);
  Publish(0);
}

void PluginTable::Rebuild(PluginEntry* const* rows, size_t count, size_t capacity) {
  auto array = std::make_unique<PluginEntry*[]>(capacity);
  std::copy(rows, rows + count, array.get());
  array_ = array.get();
  capacity_ = capacity;
  used_ = count;
  arrays_.push_back(std::move(array));
}

void PluginTable::Publish(size_t count) {
  used_ = count;
  views_.push_back(std::unique_ptr<Rows>(new Rows(array_, count)));
  // Release: a reader that loads this view also sees every slot it covers.
  current_.store(views_.back().get(), std::memory_order_release);
}
