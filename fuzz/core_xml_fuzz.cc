// Fuzzes the reading of core.xml: any bytes in, a setting out, and nothing
// else happens (no file is created, the same bytes give the same answer).
// Also holds the nesting scan to the parser: the depth it finds is the depth
// of the tree that TinyXML builds from the same bytes, and, when the bytes
// parse, the most attributes it finds on one element are the most that an
// element of that tree carries.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <tinyxml.h>

#include "monitor/core_settings.h"
#include "monitor/xml_nesting.h"

namespace {

// True when the working directory holds nothing but "." and "..".
bool WorkingDirEmpty() {
  DIR* dir = opendir(".");
  if (dir == nullptr) return false;
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) empty = false;
  }
  closedir(dir);
  return empty;
}

// The parser links every node it entered, also one it found broken.
size_t TreeDepth(const TiXmlNode* node) {
  size_t deepest = 0;
  for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
    deepest = std::max(deepest, TreeDepth(child));
  }
  return deepest + (node->ToElement() != nullptr ? 1 : 0);
}

size_t TreeAttributes(const TiXmlNode* node) {
  size_t most = 0;
  if (const TiXmlElement* element = node->ToElement()) {
    for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) ++most;
  }
  for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
    most = std::max(most, TreeAttributes(child));
  }
  return most;
}

// The depth allowed here, found once: on the main thread the stack is found
// by reading /proc/self/maps, which under AddressSanitizer is long.
size_t depthLimit = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  depthLimit = XmlParserDepthLimit();
  // An empty scratch folder as the working directory, so that a parser that
  // writes core.xml (or anything else) is caught.
  char scratch[] = "/tmp/korvid-fuzz-xml-XXXXXX";
  if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const ThrottlingSetting first = ParseThrottlingSetting(bytes, depthLimit);
  const ThrottlingSetting again = ParseThrottlingSetting(bytes, depthLimit);
  if (again.watch != first.watch || again.problem != first.problem) abort();
  if (!WorkingDirEmpty()) abort();

  const std::string text = std::string(bytes.c_str()) + std::string(4, '\0');
  TiXmlDocument document;
  document.Parse(text.c_str());
  const XmlShape shape = XmlScan(text.c_str(), SIZE_MAX, SIZE_MAX);
  if (shape.depth != TreeDepth(&document)) abort();
  if (!document.Error() && shape.attributes != TreeAttributes(&document)) abort();
  return 0;
}
