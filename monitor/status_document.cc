// Placeholder until the event bus lands.
#include <tinyxml.h>

#include "core/core.h"

void Core::OpenPlugins() {}
void Core::PublishStatusDocument() {}
void Core::PostDocument(const TiXmlDocument&, uint32_t) {}
