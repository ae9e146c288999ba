// Placeholder until the monitor lands.
#include "core/core.h"

bool Core::LoadThrottlingSetting() { return true; }
void Core::SaveThrottlingSetting(bool) {}
void Core::PostThrottlingNotice(int32_t) {}
void Core::UpdateThrottling(bool, int32_t) {}
