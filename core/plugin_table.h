// PluginTable: the ordered plugin table, readable without a lock from any
// thread while the main thread changes it.
//
// Posting may read the table while LoadPlugins still adds rows (threads that a
// plugin starts from Load, the post-load IOCTL call). So the table is never
// changed in place: every change builds a new array of row pointers and
// publishes it with one release store; a reader takes one acquire load and
// walks an array that nobody changes. Rows are heap objects that never move.
// Superseded arrays and removed rows are kept until the table is destroyed,
// because a reader may still be walking them; a table holds a few hundred
// rows at most and changes only at start and stop, so this costs little.
#ifndef KORVID_CORE_PLUGIN_TABLE_H_
#define KORVID_CORE_PLUGIN_TABLE_H_

#include <stddef.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/plugin_entry.h"

class PluginTable {
 public:
  // An immutable array of rows, as published at one moment.
  class Rows {
   public:
    size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    PluginEntry* operator[](size_t i) const { return rows_[i]; }
    std::vector<PluginEntry*>::const_iterator begin() const { return rows_.begin(); }
    std::vector<PluginEntry*>::const_iterator end() const { return rows_.end(); }

   private:
    friend class PluginTable;
    std::vector<PluginEntry*> rows_;
  };

  PluginTable();
  ~PluginTable();
  PluginTable(const PluginTable&) = delete;
  PluginTable& operator=(const PluginTable&) = delete;

  // Any thread: the rows as last published. The reference stays valid for the
  // life of the table.
  const Rows& Snapshot() const { return *current_.load(std::memory_order_acquire); }

  // Main thread only, below: each publishes a new array.

  // Takes ownership of the row; puts it first or last.
  void Insert(std::unique_ptr<PluginEntry> row, bool atFront);
  // Publishes the rows in a new order (the same rows, reordered).
  void Reorder(const std::vector<PluginEntry*>& order);
  // Publishes an empty table; the rows stay allocated until destruction.
  void Clear();

 private:
  void Publish(std::vector<PluginEntry*> rows);

  std::atomic<const Rows*> current_;
  // Main thread only: every array ever published, and every row ever inserted.
  std::vector<std::unique_ptr<Rows>> published_;
  std::vector<std::unique_ptr<PluginEntry>> owned_;
};

#endif  // KORVID_CORE_PLUGIN_TABLE_H_
