/*
 * Answers the monitor's questions about clock, heap and machine from the operating system and,
 * where built in, tcmalloc; a call that returns false leaves the caller's output untouched.
 */
#include "monitor/system_probe.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>

#ifdef KORVID_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace {

class RealProbe : public SystemProbe {
 public:
  int64_t Now() override { return static_cast<int64_t>(time(nullptr)); }

  bool AllocatedBytes(uint64_t* bytes) override {
#ifdef KORVID_HAVE_TCMALLOC
    // tcmalloc writes a size_t, which is narrower than the caller's uint64_t in a 32-bit build,
    // hence the local.
    size_t value = 0;
    if (!MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes",
                                                         &value)) {
      return false;
    }
    *bytes = value;
    return true;
#else
    // Without tcmalloc (sanitizer builds) there is no honest reading.
    (void)bytes;
    return false;
#endif
  }

  bool ReleaseFreeHeap(uint64_t* bytes) override {
#ifdef KORVID_HAVE_TCMALLOC
    // What went back is what the page heap holds unmapped afterwards beyond
    // what it held before.
    MallocExtension* heap = MallocExtension::instance();
    // Both start at zero because the property results go unchecked. Unmapped bytes going from 10
    // MiB to 14 MiB report 4 MiB; a drop reports 0 instead of wrapping.
    size_t before = 0, after = 0;
    heap->GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &before);
    heap->ReleaseFreeMemory();
    heap->GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &after);
    *bytes = after > before ? after - before : 0;
    return true;
#else
    (void)bytes;
    return false;
#endif
  }

  bool TotalRam(uint64_t* bytes) override {
    struct sysinfo info;
    // Widening before multiplying matters where long has 32 bits: 2,097,152 units of 4,096 bytes
    // are 8 GiB, which would wrap to 0.
    if (sysinfo(&info) != 0) return false;
    *bytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    return true;
  }

  bool Machine(std::string* machine) override {
    struct utsname name;
    if (uname(&name) != 0) return false;
    *machine = name.machine;
    return true;
  }
};

}  // namespace

SystemProbe& RealSystemProbe() {
  // Built on the first call, which C++ makes thread-safe.
  static RealProbe probe;
  return probe;
}
