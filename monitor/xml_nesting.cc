#include "monitor/xml_nesting.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tinyxml.h>

namespace {

// Stack per nesting level allowed for: above the 224 and 192 bytes measured.
constexpr size_t kStackPerLevel = 256;
// Kept free for the rest of the parse, its caller and whatever they call.
constexpr size_t kStackReserve = size_t{128} << 10;
// When the stack is unknown: 1,024 levels take 224 KiB.
constexpr size_t kUnknownStackLimit = 1024;

// Follows TiXmlDocument::Parse without building nodes and without
// recursion. It derives from TiXmlBase only to reach the parser's protected
// primitives; it is never instantiated. Each function below ends its
// construct where the parser's Parse of that node does, and returns null
// where the parser stops with an error (after which nothing nests deeper).
class NestingScan : public TiXmlBase {
 public:
  static XmlShape Scan(const char* p, size_t depthLimit, size_t attributeLimit);

 private:
  enum Kind { kNone, kDeclaration, kComment, kCdata, kUnknown, kElement };

  static Kind Identify(const char* p, TiXmlEncoding encoding);
  static const char* Attribute(const char* p, TiXmlEncoding encoding, std::string* name,
                               std::string* value);
  static const char* Declaration(const char* p, TiXmlEncoding encoding, std::string* declared);
  static const char* Comment(const char* p);
  static const char* Cdata(const char* p, TiXmlEncoding encoding);
  static const char* Unknown(const char* p, TiXmlEncoding encoding);
  static const char* ElementTag(const char* p, TiXmlEncoding encoding, size_t attributeLimit,
                                std::pair<const char*, size_t>* name, bool* content,
                                size_t* attributes);
};

NestingScan::Kind NestingScan::Identify(const char* p, TiXmlEncoding encoding) {
  p = SkipWhiteSpace(p, encoding);
  if (p == nullptr || *p != '<') return kNone;
  if (StringEqual(p, "<?xml", true, encoding)) return kDeclaration;
  if (StringEqual(p, "<!--", false, encoding)) return kComment;
  if (StringEqual(p, "<![CDATA[", false, encoding)) return kCdata;
  if (StringEqual(p, "<!", false, encoding)) return kUnknown;
  if (IsAlpha(static_cast<unsigned char>(p[1]), encoding) || p[1] == '_') return kElement;
  return kUnknown;
}

const char* NestingScan::Attribute(const char* p, TiXmlEncoding encoding, std::string* name,
                                   std::string* value) {
  p = SkipWhiteSpace(p, encoding);
  if (p == nullptr || *p == 0) return nullptr;
  p = ReadName(p, name, encoding);
  if (p == nullptr || *p == 0) return nullptr;
  p = SkipWhiteSpace(p, encoding);
  if (p == nullptr || *p != '=') return nullptr;
  p = SkipWhiteSpace(p + 1, encoding);
  if (p == nullptr || *p == 0) return nullptr;
  if (*p == '\'' || *p == '"') {
    const char end[2] = {*p, 0};
    return ReadText(p + 1, value, false, end, false, encoding);
  }
  // An unquoted value runs to white space or the tag's end; a quote in it
  // is an error.
  value->clear();
  for (; *p != 0 && !IsWhiteSpace(*p) && *p != '/' && *p != '>'; ++p) {
    if (*p == '\'' || *p == '"') return nullptr;
    *value += *p;
  }
  return p;
}

const char* NestingScan::Declaration(const char* p, TiXmlEncoding encoding, std::string* declared) {
  p = SkipWhiteSpace(p, encoding) + 5;  // "<?xml"
  while (p != nullptr && *p != 0) {
    if (*p == '>') return p + 1;
    p = SkipWhiteSpace(p, encoding);
    if (p == nullptr || *p == 0) return nullptr;
    std::string name, value;
    if (StringEqual(p, "version", true, encoding) || StringEqual(p, "standalone", true, encoding)) {
      p = Attribute(p, encoding, &name, &value);
    } else if (StringEqual(p, "encoding", true, encoding)) {
      p = Attribute(p, encoding, &name, &value);
      *declared = value;
    } else {
      while (*p != 0 && *p != '>' && !IsWhiteSpace(*p)) ++p;
    }
  }
  return nullptr;
}

const char* NestingScan::Comment(const char* p) {
  // Byte by byte, entities and encodings aside, as the parser reads comments.
  for (p += 4; *p != 0; ++p) {
    if (strncmp(p, "-->", 3) == 0) return p + 3;
  }
  return p;
}

const char* NestingScan::Cdata(const char* p, TiXmlEncoding encoding) {
  for (p += 9; *p != 0 && strncmp(p, "]]>", 3) != 0;) ++p;
  std::string ignored;
  return ReadText(p, &ignored, false, "]]>", false, encoding);
}

const char* NestingScan::Unknown(const char* p, TiXmlEncoding encoding) {
  for (p = SkipWhiteSpace(p, encoding) + 1; *p != 0; ++p) {
    if (*p == '>') return p + 1;
  }
  return p;
}

const char* NestingScan::ElementTag(const char* p, TiXmlEncoding encoding, size_t attributeLimit,
                                    std::pair<const char*, size_t>* name, bool* content,
                                    size_t* attributes) {
  *attributes = 0;
  p = SkipWhiteSpace(p + 1, encoding);
  if (p == nullptr) return nullptr;
  const char* const start = p;
  std::string read;
  p = ReadName(p, &read, encoding);
  if (p == nullptr || *p == 0) return nullptr;
  *name = {start, static_cast<size_t>(p - start)};
  // The parser looks each attribute up among the element's earlier ones, one
  // by one; a set keeps this scan linear whatever the count.
  std::unordered_set<std::string> seen;
  for (;;) {
    p = SkipWhiteSpace(p, encoding);
    if (p == nullptr || *p == 0) return nullptr;
    if (*p == '/') {
      *content = false;
      return p[1] == '>' ? p + 2 : nullptr;
    }
    if (*p == '>') {
      *content = true;
      return p + 1;
    }
    std::string attribute, value;
    p = Attribute(p, encoding, &attribute, &value);
    if (p == nullptr || *p == 0) return nullptr;
    if (++*attributes > attributeLimit) return nullptr;
    // The parser refuses a repeated attribute.
    if (!seen.insert(std::move(attribute)).second) return nullptr;
  }
}

XmlShape NestingScan::Scan(const char* p, size_t depthLimit, size_t attributeLimit) {
  TiXmlEncoding encoding = TIXML_ENCODING_UNKNOWN;
  if (strncmp(p, "\xEF\xBB\xBF", 3) == 0) encoding = TIXML_ENCODING_UTF8;
  // The elements whose content is being read, innermost last: where each
  // one's name starts in the text, and its length (for its end tag).
  std::vector<std::pair<const char*, size_t>> open;
  XmlShape shape;
  size_t& deepest = shape.depth;
  p = SkipWhiteSpace(p, encoding);
  while (p != nullptr && *p != 0) {
    // One node at the document's level, and everything nested in it.
    const Kind top = Identify(p, encoding);
    if (top == kNone) break;
    std::string declared;
    for (Kind kind = top; kind != kNone;) {
      switch (kind) {
        case kDeclaration:
          p = Declaration(p, encoding, &declared);
          break;
        case kComment:
          p = Comment(p);
          break;
        case kCdata:
          p = Cdata(p, encoding);
          break;
        case kUnknown:
          p = Unknown(p, encoding);
          break;
        case kElement: {
          // The parser's frame for this element exists from here on, also
          // when the element turns out to be broken.
          if (open.size() + 1 > deepest) deepest = open.size() + 1;
          if (deepest > depthLimit) return shape;
          std::pair<const char*, size_t> name;
          bool content = false;
          size_t attributes = 0;
          p = ElementTag(p, encoding, attributeLimit, &name, &content, &attributes);
          shape.attributes = std::max(shape.attributes, attributes);
          if (shape.attributes > attributeLimit) return shape;
          if (p != nullptr && content) open.push_back(name);
          break;
        }
        case kNone:
          break;
      }
      // The content of the innermost open element, through end tags, up to
      // the next node that is not text.
      kind = kNone;
      while (p != nullptr && !open.empty()) {
        const char* const withWhiteSpace = p;
        p = SkipWhiteSpace(p, encoding);
        if (p == nullptr || *p == 0) {
          p = nullptr;
        } else if (*p != '<') {
          std::string text;
          p = ReadText(IsWhiteSpaceCondensed() ? p : withWhiteSpace, &text, true, "<", false,
                       encoding);
          p = p != nullptr && *p != 0 ? p - 1 : nullptr;  // back to the '<'
        } else if (StringEqual(p, "</", false, encoding)) {
          const std::pair<const char*, size_t>& name = open.back();
          if (strncmp(p + 2, name.first, name.second) != 0) return shape;
          p = SkipWhiteSpace(p + 2 + name.second, encoding);
          if (p == nullptr || *p != '>') return shape;
          ++p;
          open.pop_back();
        } else {
          kind = Identify(p, encoding);
          break;
        }
      }
    }
    if (p == nullptr) break;
    // The first declaration at the top settles the encoding of what follows.
    if (encoding == TIXML_ENCODING_UNKNOWN && top == kDeclaration) {
      // As a C string: an entity may have put a NUL into the value.
      const char* const name = declared.c_str();
      encoding = *name == 0 || StringEqual(name, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
                         StringEqual(name, "UTF8", true, TIXML_ENCODING_UNKNOWN)
                     ? TIXML_ENCODING_UTF8
                     : TIXML_ENCODING_LEGACY;
    }
    p = SkipWhiteSpace(p, encoding);
  }
  return shape;
}

}  // namespace

XmlShape XmlScan(const char* text, size_t depthLimit, size_t attributeLimit) {
  return NestingScan::Scan(text, depthLimit, attributeLimit);
}

size_t XmlNestingDepth(const char* text, size_t limit) {
  return NestingScan::Scan(text, limit, SIZE_MAX).depth;
}

size_t XmlParserDepthLimit() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return kUnknownStackLimit;
  void* lowest = nullptr;
  size_t size = 0;
  const int result = pthread_attr_getstack(&attributes, &lowest, &size);
  pthread_attr_destroy(&attributes);
  // The frame address rather than a local's: under AddressSanitizer locals
  // may live on a heap-allocated fake stack.
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t bottom = reinterpret_cast<uintptr_t>(lowest);
  if (result != 0 || here <= bottom || here - bottom > size) return kUnknownStackLimit;
  const size_t left = here - bottom;
  const size_t fits = left > kStackReserve ? (left - kStackReserve) / kStackPerLevel : 0;
  return fits < kXmlMostDepth ? fits : kXmlMostDepth;
}
