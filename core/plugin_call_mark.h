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
// A call that delivers an event (Write, a routed IOCTL, a broadcast Read)
// also names it, so that the report can say which event the plugin was
// handed:
//
//   const PluginCallMark mark(row.Write, "Write", &record);
//
// The record lives on the caller's stack and is published in a thread-local
// pointer; the entry point's address, looked up in the plugin code map
// (core/plugin_code_map.h), gives the plugin's file name. Marks nest (the
// outer one is restored), and cost the record's stores on the caller's stack
// and two stores of the thread-local pointer.
//
// The loader also marks the dynamic loader's work on a plugin file, which
// runs the library's own initialisers and finalisers (C++ static objects,
// constructor functions) before the code map knows it or after it forgot
// it; such a mark names the file itself:
//
//   const PluginCallMark mark(nameBytes, kLoaderOpens);
//   void* handle = dlopen(path, RTLD_NOW);
#ifndef KORVID_CORE_PLUGIN_CALL_MARK_H_
#define KORVID_CORE_PLUGIN_CALL_MARK_H_

#include <atomic>

#include "core/plugin_interface.h"

struct PluginCallRecord {
  const void* entry;              // the entry point called; null for the loader's work
  const char* call;               // a string literal: "Open", "Write", ... or kLoaderOpens, ...
  const PluginCallRecord* outer;  // the mark this one hides, or null
  // What the call is about, in one word (the mark is on the path of every
  // delivery, and a mark is never about both):
  //   file   the loader's work (entry null): the file's name (UTF-8)
  //   event  a call: the event it delivers, or null. Only its code, source,
  //          handle and length are read, and only while the mark lives; the
  //          caller keeps them unchanged for that long (the dispatcher's
  //          queued record, a call thread's own copy), out of the plugin's
  //          reach.
  union Subject {
    explicit constexpr Subject(const char* name) : file(name) {}
    explicit constexpr Subject(const EventRecord* delivered) : event(delivered) {}
    const char* file;
    const EventRecord* event;
  } subject;
};

// What the dynamic loader does to a marked file, as the crash report says it.
inline constexpr const char* kLoaderOpens = "opened it";
inline constexpr const char* kLoaderCloses = "closed it";

// Initial-exec TLS: a static block of the executable, so that reading it from
// a signal handler never allocates.
inline thread_local const PluginCallRecord* currentPluginCall
    __attribute__((tls_model("initial-exec"))) = nullptr;

class PluginCallMark {
 public:
  PluginCallMark(KorvidEntryPoint entry, const char* call, const EventRecord* event = nullptr)
      : record{reinterpret_cast<const void*>(entry), call, currentPluginCall,
               PluginCallRecord::Subject(event)} {
    Publish();
  }
  // The dynamic loader's work (kLoaderOpens, kLoaderCloses) on the plugin
  // file named file, which must outlive the mark.
  PluginCallMark(const char* file, const char* work)
      : record{nullptr, work, currentPluginCall, PluginCallRecord::Subject(file)} {
    Publish();
  }
  ~PluginCallMark() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    currentPluginCall = record.outer;
  }
  PluginCallMark(const PluginCallMark&) = delete;
  PluginCallMark& operator=(const PluginCallMark&) = delete;

 private:
  void Publish() {
    currentPluginCall = &record;
    // Only a handler on this thread reads the pointer: keeping the compiler
    // from moving the store past the call is all the ordering needed.
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  const PluginCallRecord record;
};

// entry(request, reply) under a mark; returns what the entry point returned.
inline int CallMarked(KorvidEntryPoint entry, const char* call, void* request, void* reply,
                      const EventRecord* event = nullptr) {
  const PluginCallMark mark(entry, call, event);
  return entry(request, reply);
}

// The innermost call the calling thread is inside, or null. Async-signal-safe.
inline const PluginCallRecord* CurrentPluginCall() { return currentPluginCall; }

#endif  // KORVID_CORE_PLUGIN_CALL_MARK_H_
