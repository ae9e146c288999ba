/*
 * Control interface of the benchmark plugin: a lean plugin, built only
 * against the plugin header, that counts its Read and Write calls and tells
 * the benchmark when a set number has been reached.
 *
 * A benchmark copies the .so into a plugins folder under a name of its own
 * and, to configure it, dlopens that copy before the core loads it (the
 * core's load of the same path then gets the same library). A copy that is
 * never configured takes an identifier of its own (from the address it is
 * loaded at) and subscribes to nothing, so a benchmark can time the core's
 * start without opening the files itself first.
 */
#ifndef KORVID_BENCH_BENCH_PLUGIN_H_
#define KORVID_BENCH_BENCH_PLUGIN_H_

#include "core/plugin_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BenchPluginConfig {
  uint32_t pluginId;
  uint32_t masks[KORVID_CLASS_COUNT];
  uint8_t readFlag;
  uint8_t writeFlag;
  /* Load posts this many queued events (source pluginId, flags loadFlags,
   * code loadCode) with payloads of loadBytes bytes. */
  uint32_t loadPosts;
  uint32_t loadBytes;
  uint32_t loadFlags;
  uint32_t loadCode;
} BenchPluginConfig;

/* Called on the calling thread of the Read or Write call that reaches the
 * armed count. */
typedef void (*BenchDoneFn)(void* context);

typedef void (*BenchSetupFn)(const BenchPluginConfig* config, BenchDoneFn done, void* context);
KORVID_EXPORT void BenchSetup(const BenchPluginConfig* config, BenchDoneFn done, void* context);

/* Resets the call count to 0 and arms the done call for count == target. */
typedef void (*BenchArmFn)(uint64_t target);
KORVID_EXPORT void BenchArm(uint64_t target);

/* From now on, each Write call whose payload starts with a time stamp (an
 * int64_t of CLOCK_MONOTONIC nanoseconds) stores the nanoseconds from that
 * stamp to the call in samples[i], i counting from 0 at every BenchArm, for
 * as long as i < capacity; NULL stops the recording. A sample is stored
 * before the call is counted, so it is complete when the done call for the
 * armed count comes. */
typedef void (*BenchRecordLatencyFn)(int64_t* samples, uint64_t capacity);
KORVID_EXPORT void BenchRecordLatency(int64_t* samples, uint64_t capacity);

/* From now on every Write call sleeps this long first (0: not at all): a
 * slow consumer. */
typedef void (*BenchSetWriteDelayFn)(uint32_t micros);
KORVID_EXPORT void BenchSetWriteDelay(uint32_t micros);

/* Read and Write calls since the last BenchArm. */
typedef uint64_t (*BenchCountFn)(void);
KORVID_EXPORT uint64_t BenchCount(void);

/* The callback the core handed to Load, or NULL before Load. */
typedef KorvidCallback (*BenchCallbackFn)(void);
KORVID_EXPORT KorvidCallback BenchCallback(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVID_BENCH_BENCH_PLUGIN_H_ */
