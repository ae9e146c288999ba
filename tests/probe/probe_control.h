/*
 * Control interface of the probe plugin: a test plugin built only against the
 * plugin header, whose identity and answers a test sets before the core loads
 * it, and which reports every call the core makes into it.
 *
 * A test copies the probe's .so into a plugins folder under a file name of its
 * own, dlopens that copy first (so the core's later load of the same path gets
 * the same library and its state), and calls ProbeSetup.
 */
#ifndef KORVID_TESTS_PROBE_PROBE_CONTROL_H_
#define KORVID_TESTS_PROBE_PROBE_CONTROL_H_

#include "core/plugin_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the probe puts into PluginInfo and answers. */
typedef struct ProbeConfig {
  uint32_t pluginId;
  uint32_t masks[KORVID_CLASS_COUNT];
  uint8_t readFlag;
  uint8_t writeFlag;
  uint8_t postLoadCall;
  int32_t loadReturn; /* Load's return value */
  int32_t loadError;  /* PluginInfo.loadError */
  int32_t openReturn; /* Open's return value */
  uint32_t keep;      /* WriteReply.keep, and IoctlReply.keep for kinds 2 and 3 */
} ProbeConfig;

/* Entry points by their place in the list Load ... IOCTL. */
enum ProbeEntry {
  PROBE_LOAD = 0,
  PROBE_UNLOAD = 1,
  PROBE_OPEN = 2,
  PROBE_CLOSE = 3,
  PROBE_READ = 4,
  PROBE_WRITE = 5,
  PROBE_SEEK = 6,
  PROBE_IOCTL = 7
};

/* Called on the calling thread from inside every entry point, after the probe
 * has filled its answers (for Load: after PluginInfo is filled), before it
 * returns. The hook may change the reply and may post through
 * ProbeCoreCallback(). */
typedef void (*ProbeHook)(void* context, int entry, void* request, void* reply);

/* Sets the probe's configuration and hook; call before the core loads it. */
typedef void (*ProbeSetupFn)(const ProbeConfig* config, ProbeHook hook, void* context);
KORVID_EXPORT void ProbeSetup(const ProbeConfig* config, ProbeHook hook, void* context);

/* The callback the core handed to Load, or NULL before Load. */
typedef KorvidCallback (*ProbeCoreCallbackFn)(void);
KORVID_EXPORT KorvidCallback ProbeCoreCallback(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVID_TESTS_PROBE_PROBE_CONTROL_H_ */
