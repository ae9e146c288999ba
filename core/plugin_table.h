// PluginTable: the ordered plugin table, readable without a lock from any
// thread while the main thread changes it.
//
// Posting may read the table while LoadPlugins still adds rows (threads that a
// plugin starts from Load, the post-load IOCTL call). So a reader never sees a
// slot change: it takes one acquire load of a Rows view (an array and a count)
// and walks the first `count` slots, which nobody writes again. Appending
// writes the slot after the last published one and then publishes a new view
// with one release store; when the array is full it is copied into one twice
// as large. Putting a row first, reordering and clearing build a new array.
// Rows are heap objects that never move. Superseded arrays, views and removed
// rows are kept until the table is destroyed, because a reader may still be
// walking them; arrays double, so N appends copy fewer than 2N pointers and
// keep fewer than 4N slots, and a view costs two words per change.
#ifndef KORVID_CORE_PLUGIN_TABLE_H_
#define KORVID_CORE_PLUGIN_TABLE_H_

#include <stddef.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/plugin_entry.h"

class PluginTable {
 public:
  // The rows as published at one moment; never changes.
  class Rows {
   public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    PluginEntry* operator[](size_t i) const { return rows_[i]; }
    PluginEntry* const* begin() const { return rows_; }
    PluginEntry* const* end() const { return rows_ + count_; }

   private:
    friend class PluginTable;
    Rows(PluginEntry* const* rows, size_t count) : rows_(rows), count_(count) {}
    PluginEntry* const* rows_;
    size_t count_;
  };

  PluginTable();
  ~PluginTable();
  PluginTable(const PluginTable&) = delete;
  PluginTable& operator=(const PluginTable&) = delete;

  // Any thread: the rows as last published. The reference stays valid for the
  // life of the table.
  const Rows& Snapshot() const { return *current_.load(std::memory_order_acquire); }

  // Main thread only, below: each publishes a new view.

  // Takes ownership of the row; puts it first or last.
  void Insert(std::unique_ptr<PluginEntry> row, bool atFront);
  // Publishes the rows in a new order (the same rows, reordered).
  void Reorder(const std::vector<PluginEntry*>& order);
  // Publishes an empty table; the rows stay allocated until destruction.
  void Clear();

 private:
  // A new array of at least `capacity` slots holding `rows`; it becomes the
  // one that appends fill.
  void Rebuild(PluginEntry* const* rows, size_t count, size_t capacity);
  void Publish(size_t count);

  std::atomic<const Rows*> current_;
  // Main thread only: the array appends fill (slots [0, used_) published,
  // the rest never yet), every array, view and row ever made.
  PluginEntry** array_ = nullptr;
  size_t used_ = 0;
  size_t capacity_ = 0;
  std::vector<std::unique_ptr<PluginEntry*[]>> arrays_;
  std::vector<std::unique_ptr<Rows>> views_;
  std::vector<std::unique_ptr<PluginEntry>> owned_;
};

#endif  // KORVID_CORE_PLUGIN_TABLE_H_
