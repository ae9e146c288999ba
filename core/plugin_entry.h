// PluginEntry: one row of the plugin table, and the call gate that keeps a
// plugin's library loaded while a call thread is inside its code.
#ifndef KORVID_CORE_PLUGIN_ENTRY_H_
#define KORVID_CORE_PLUGIN_ENTRY_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include <wx/dynlib.h>
#include <wx/string.h>

#include "core/plugin_interface.h"
#include "events/any_thread_log.h"
#include "pt/solo_counter.h"

class PluginThread;

// Counts the call threads inside one plugin and refuses new ones once the
// stop has closed the gate; counts the broadcast Read calls among them
// against the plugin's share of the call threads. Enter() and Close() use
// sequentially consistent operations on two atomics, so either Enter() sees
// the gate closed or Close() sees the call counted (never neither).
//
//   gate    | Enter()             | EnterBroadcast(share)       | Leave...()
//   open    | count + 1, true     | kShareTaken when `share`    | count - 1
//           |                     | broadcasts are in; else     | (and the
//           |                     | both counts + 1, kEntered   |  broadcasts)
//   closed  | false, unchanged    | kClosed, unchanged          | the same
class CallGate {
 public:
  enum class Entry { kEntered, kClosed, kShareTaken };

  // A start-up Read or post-load IOCTL call. True when the caller may start
  // it; it must then call Leave() once the call has returned from the plugin.
  [[nodiscard]] bool Enter() {
    inFlight.fetch_add(1);
    if (closed.load()) {
      Leave();
      return false;
    }
    return true;
  }
  // A broadcast Read call, which takes one of the plugin's `share` as well;
  // once kEntered, the caller calls LeaveBroadcast() when the call has
  // returned.
  [[nodiscard]] Entry EnterBroadcast(uint32_t share) {
    if (closed.load()) return Entry::kClosed;
    // Relaxed: the count guards no data, and the compare-exchange alone
    // keeps it from ever passing the share.
    uint32_t held = broadcasts.load(std::memory_order_relaxed);
    do {
      if (held >= share) return Entry::kShareTaken;
    } while (!broadcasts.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    if (Enter()) return Entry::kEntered;
    broadcasts.fetch_sub(1, std::memory_order_relaxed);
    return Entry::kClosed;
  }
  void Leave() { inFlight.fetch_sub(1); }
  void LeaveBroadcast() {
    broadcasts.fetch_sub(1, std::memory_order_relaxed);
    Leave();
  }
  void Close() { closed.store(true); }

  // Any thread, a snapshot: the calls inside this plugin now (the stop
  // waits for 0; an Enter() that the closed gate refuses counts for a
  // moment).
  int InFlight() const { return inFlight.load(); }
  // Any thread, a snapshot: the broadcast Read calls inside this plugin now,
  // never more than the share they were entered with.
  uint32_t Broadcasts() const { return broadcasts.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> inFlight{0};
  std::atomic<uint32_t> broadcasts{0};
  std::atomic<bool> closed{false};
};

// What a running core counts of one plugin, for its control socket
// (app/control_socket.h). Figures only: every counter is read relaxed, on
// its own, by the thread that answers a status request.
//
// A queued event counts for the plugin whose identifier is its source, when
// the dispatcher takes it from the queue (so events still queued are not yet
// counted); a refused queued post for that plugin too, when it is refused. An
// immediate broadcast counts for the plugin whose code made the call to the
// core's callback (core/plugin_index.h). Posts made before the start has
// loaded every plugin count for no plugin.
struct PluginFigures {
  // Written by the dispatcher only, for each event it takes and each Write
  // it makes: on a line of their own, away from the fields posters read.
  alignas(64) pt::SoloCounter queuedPosts;
  pt::SoloCounter writes;
  // Written by the scheduler thread only, from its look at the dispatcher
  // every cycle (monitor/dispatcher_watch.h): the time the dispatcher was
  // seen inside this plugin's Write, a cycle per look, and the longest one
  // Write call was seen to last. Sampled, so a call shorter than a cycle
  // adds a cycle or nothing, in proportion to its length.
  std::atomic<uint64_t> writeMillis{0};
  std::atomic<uint64_t> longestWriteMillis{0};
  // Added to by any thread, relaxed: they order nothing. Off the queued
  // path (refusals, broadcasts, Read calls, which cost a call thread each).
  alignas(64) std::atomic<uint64_t> broadcastPosts{0};
  std::atomic<uint64_t> refusedPosts{0};
  std::atomic<uint64_t> readsMade{0};
  std::atomic<uint64_t> readsSkipped{0};
};

// One loaded plugin. Rows live on the heap and never move: the plugin table
// publishes arrays of pointers to them (core/plugin_table.h).
//
// Written by LoadPlugins before the row is published, then read-only until the
// stop: library, libraryFd, the eight entry points, info, fileName,
// loadDuration.
// Written only on the main thread while no other thread reads them: openResult,
// openDuration (open pass). postLoadThread is written by the load pass, or by
// the scheduler thread when the call was delayed, and cleared by the unload
// pass; startupReadThread is written by the scheduler thread and cleared by
// the close pass; both after the scheduler thread was joined. No thread ever
// follows these pointers (call threads delete themselves).
struct PluginEntry {
  PluginEntry() = default;
  PluginEntry(const PluginEntry&) = delete;
  PluginEntry& operator=(const PluginEntry&) = delete;

  std::unique_ptr<wxDynamicLibrary> library;
  // As root: the descriptor the library was loaded through, open for as
  // long as the library is mapped (core/plugin_loader.cc); otherwise -1.
  int libraryFd = -1;
  KorvidEntryPoint Load = nullptr;
  KorvidEntryPoint Unload = nullptr;
  KorvidEntryPoint Open = nullptr;
  KorvidEntryPoint Close = nullptr;
  KorvidEntryPoint Read = nullptr;
  KorvidEntryPoint Write = nullptr;
  KorvidEntryPoint Seek = nullptr;
  KorvidEntryPoint IOCTL = nullptr;
  PluginThread* postLoadThread = nullptr;
  std::atomic<PluginThread*> startupReadThread{nullptr};
  PluginThread* writeThread = nullptr;  // kept for a Write call thread; nothing sets it
  PluginInfo info{};
  wxString fileName;
  int32_t openResult = 0;
  int64_t loadDuration = 0;  // milliseconds
  int64_t openDuration = 0;  // milliseconds

  // Call threads (post-load IOCTL, start-up Read, broadcast Read) inside this
  // plugin, and its broadcast calls against its share; the stop closes the
  // gate and waits before unloading the library. Any thread.
  CallGate calls;
  // A post-load IOCTL or start-up Read call that could not be made yet (no
  // thread could be created, or no memory for one): the monotonic time of
  // the first try, 0 when none waits. Set by the thread that tried (main
  // thread for the post-load call, scheduler thread for the start-up call);
  // tried again, and cleared once made, by the scheduler thread
  // (Core::RetryDelayedCalls).
  std::atomic<int64_t> postLoadDelayedSince{0};
  std::atomic<int64_t> startupReadDelayedSince{0};
  // The warning of this plugin's broadcast Read calls that could not be
  // made: at most one line per interval. Any thread.
  static constexpr int kBroadcastSkipWarningMillis = 5000;
  RateLimitedLog broadcastSkips{kBroadcastSkipWarningMillis};
  // The warning of payload copies this plugin keeps that the holders map had
  // no memory to record (those copies are never freed): at most one line
  // per interval. The dispatcher thread.
  static constexpr int kUnrecordedKeepWarningMillis = 5000;
  RateLimitedLog unrecordedKeeps{kUnrecordedKeepWarningMillis};

  // Counted while the core runs; see PluginFigures.
  PluginFigures figures;
};

#endif  // KORVID_CORE_PLUGIN_ENTRY_H_
