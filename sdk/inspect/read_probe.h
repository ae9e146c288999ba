// The probe Read call: what a plugin does with a Read call that has no
// handle and no payload. The core makes one such call, the start-up Read
// call, but every immediate broadcast of code 0 makes one too, into every
// plugin that takes Read calls (key 0 is in every mask), at any time, also
// before Open. A plugin that takes each of them for its start-up call does
// its start-up work again for every such broadcast by any plugin, and one
// that answers with a broadcast it matches itself calls itself for ever.
//
// The probe makes two such calls, the second while the first runs if the
// first has not returned after a while (as a broadcast may come during a
// long start-up call), in a child process of its own: a call that never
// returns or crashes is reported and cannot harm the inspection. The child
// records the posts each call makes through the test host and reports them
// over a pipe. Run it after Load, with the plugin's host on the calling
// thread, and before any other thread calls the host.
#ifndef KORVID_SDK_INSPECT_READ_PROBE_H_
#define KORVID_SDK_INSPECT_READ_PROBE_H_

#include <stdint.h>

#include <vector>

namespace korvid {

class TestHost;
struct PostedEvent;

struct ProbedPost {
  int call;  // 1 or 2: the probe Read call it was posted from; 0: during Load
  uint32_t source, flags, code, handle;
  uint8_t payload;    // non-zero: it carried a payload
  uint8_t broadcast;  // non-zero: an immediate broadcast (PostedEvent::IsBroadcast)
};

// What the test host recorded of one post, made from `call`.
ProbedPost ProbedPostOf(int call, const PostedEvent& post);

struct ReadProbe {
  bool returned[2] = {false, false};  // each call returned
  bool overlapped = false;            // the first had not returned when the second began
  int signal = 0;                     // the signal that ended the child, 0 for none
  // The exit status of a child that ended before the second call returned
  // (a call that called exit), -1 for none.
  int exitStatus = -1;
  std::vector<ProbedPost> posts;
};

// `waitMillis`: how long the probe waits for the first call before it makes
// the second, and for the second before it gives up.
ReadProbe ProbeReadCalls(TestHost* host, int waitMillis);

}  // namespace korvid

#endif  // KORVID_SDK_INSPECT_READ_PROBE_H_
