// PluginCallMark: which plugin entry point the calling thread is inside, kept
// where a signal handler on that same thread can read it (the crash report,
// app/crash_handler.h).
//
// Every call from a thread of the core into a plugin is marked at its call
// site, for the length of the call:
//
//   const PluginCallMark mark(row.Write, "Write");
//   row.Write(&request, &reply);
//
// or, for one call, CallMarked(row.Write, "Write", &request, &reply).
//
// The record lives on the caller's stack and is published in a thread-local
// pointer; the entry point's address, looked up in the plugin code map
// (core/plugin_code_map.h), gives the plugin's file name. Marks nest (the
// outer one is restored), and cost two stores of a pointer.
#ifndef KORVID_CORE_PLUGIN_CALL_MARK_H_
#define KORVID_CORE_PLUGIN_CALL_MARK_H_

#include <atomic>

#include "core/plugin_interface.h"

struct PluginCallRecord {
  const void* entry;              // the entry point called
  const char* call;               // a string literal: "Open", "Write", ...
  const PluginCallRecord* outer;  // the mark this one hides, or null
};

// Initial-exec TLS: a static block of the executable, so that reading it from
// a signal handler never allocates.
inline thread_local const PluginCallRecord* currentPluginCall
    __attribute__((tls_model("initial-exec"))) = nullptr;

class PluginCallMark {
 public:
  PluginCallMark(KorvidEntryPoint entry, const char* call)
      : record{reinterpret_cast<const void*>(entry), call, currentPluginCall} {
    currentPluginCall = &record;
    // Only a handler on this thread reads the pointer: keeping the compiler
    // from moving the store past the call is all the ordering needed.
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~PluginCallMark() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    currentPluginCall = record.outer;
  }
  PluginCallMark(const PluginCallMark&) = delete;
  PluginCallMark& operator=(const PluginCallMark&) = delete;

 private:
  const PluginCallRecord record;
};

// entry(request, reply) under a mark; returns what the entry point returned.
inline int CallMarked(KorvidEntryPoint entry, const char* call, void* request, void* reply) {
  const PluginCallMark mark(entry, call);
  return entry(request, reply);
}

// The innermost call the calling thread is inside, or null. Async-signal-safe.
inline const PluginCallRecord* CurrentPluginCall() { return currentPluginCall; }

#endif  // KORVID_CORE_PLUGIN_CALL_MARK_H_
