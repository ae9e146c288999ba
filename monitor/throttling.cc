// Memory throttling: one heap reading about every second drives a two-state
// machine of episodes, and the throttling notice reports its state.
//
//   state (lastLowMemoryTime)  reading                   actions, next state
//   no episode (0)             over                      flag on; low message; notice
//                                                        (1, now); last = now -> episode
//   no episode                 not over                  flag off
//   episode (T)                over                      flag on; last = now
//   episode (T)                not over, now - T <= 59   flag off
//   episode (T)                not over, now - T > 59    flag off; ok message; notice
//                                                        (0, T); last = 0 -> no episode
//
// The flag is Core::videoThrottled; posting refuses throttled video events
// while it is on. The start and the end of an episode are also logged, with
// the heap reading and the limit the scheduler last stored in
// MonitorFigures. Scheduler thread only: single writer, no lock.
#include <stdint.h>

#include <atomic>

#include <tinyxml.h>
#include <wx/log.h>
#include <wx/string.h>

#include "core/core.h"
#include "core/plugin_interface.h"
#include "events/any_thread_log.h"

namespace {

// An episode ends on the first reading not over the limit that comes more
// than this many seconds after the episode's latest over-limit reading.
constexpr int32_t kHoldSeconds = 59;

unsigned long long Mebibytes(uint64_t bytes) { return bytes >> 20; }

}  // namespace

void Core::PostThrottlingNotice(int32_t time) {
  TiXmlDocument notice;
  notice.InsertEndChild(TiXmlDeclaration("", "", ""));
  TiXmlElement memory("Memory");
  memory.SetAttribute("ID", static_cast<int>(KORVID_CORE_ID));
  memory.SetAttribute("Throttling", videoThrottled.load(std::memory_order_relaxed) ? 1 : 0);
  memory.SetAttribute("Time", time);
  TiXmlElement root("Qorb");
  root.InsertEndChild(memory);
  notice.InsertEndChild(root);
  PostDocument(notice, KORVID_CLASS_04);
}

void Core::UpdateThrottling(bool over, int32_t now) {
  // The flag follows every reading at once; only the messages wait.
  videoThrottled.store(over, std::memory_order_relaxed);
  if (over) {
    if (lastLowMemoryTime == 0) {
      PostText(wxString("available system memory is low, throttling video"));
      PostThrottlingNotice(now);
      monitorFigures.throttledSince.store(now, std::memory_order_relaxed);
      LogFromAnyThread(
          wxLOG_Warning,
          wxString::Format(wxT("memory is low: the heap holds %llu MiB, over the limit of %llu "
                               "MiB; video events are refused until it has stayed below for a "
                               "minute"),
                           Mebibytes(monitorFigures.heapBytes.load(std::memory_order_relaxed)),
                           Mebibytes(monitorFigures.heapLimit.load(std::memory_order_relaxed))));
    }
    lastLowMemoryTime = now;
    return;
  }
  // The signed 32-bit difference, taken modulo 2^32: right across the wrap of
  // the 32-bit seconds in January 2038, for readings less than 68 years
  // apart. A clock that went back gives a negative difference and keeps the
  // episode going.
  const int32_t since =
      static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(lastLowMemoryTime));
  if (lastLowMemoryTime != 0 && since > kHoldSeconds) {
    PostText(wxString("available system memory ok, not throttling video"));
    PostThrottlingNotice(lastLowMemoryTime);
    lastLowMemoryTime = 0;
    monitorFigures.throttledSince.store(0, std::memory_order_relaxed);
    // wxLOG_Status is the notice level (wxLogSyslog maps it to LOG_NOTICE).
    LogFromAnyThread(
        wxLOG_Status,
        wxString::Format(wxT("memory is fine again: the heap holds %llu MiB, under the limit of "
                             "%llu MiB for a minute; video events are taken again"),
                         Mebibytes(monitorFigures.heapBytes.load(std::memory_order_relaxed)),
                         Mebibytes(monitorFigures.heapLimit.load(std::memory_order_relaxed))));
  }
}
