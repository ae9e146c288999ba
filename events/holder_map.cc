// Placeholder until the event bus lands.
#include "events/holder_map.h"

HolderMap::HolderMap() = default;
HolderMap::~HolderMap() = default;
void HolderMap::AddHolder(void*, uint32_t) {}
bool HolderMap::ReleaseHolder(void*, uint32_t) { return false; }
size_t HolderMap::PayloadCount() { return 0; }
