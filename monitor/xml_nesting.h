// How deeply TinyXML's parser recurses on a text, and how deeply it may
// recurse on the calling thread's stack.
//
// TiXmlDocument::Parse calls itself once per nested element, so a document
// of nothing but "<a><a><a>..." exhausts any stack: a settings file of 1 MiB
// can nest 349,525 elements. The parser's frame per level, measured with a
// painted thread stack on Debian's libtinyxml 2.6.2 (the same for every kind
// of element, attribute, text or comment inside it): 224 bytes in the
// x86_64 build, 192 bytes in the i386 build; destroying the document uses
// less. The sanitizers do not change it (the library is not instrumented).
//
// Time is the other bound: every node the parser makes looks for its
// document by walking up to the root, so the parse takes time in the square
// of the depth (x86_64: 7 ms at 1,000 levels, 99 ms at 4,000, 1.4 s at
// 16,000; an 8 MiB stack would hold some 32,000 levels, about 6 s). And the
// parser looks every attribute up among the earlier ones of its element, one
// by one, so one element's attributes take time in the square of their
// number: a file of 1 MiB with 120,000 attributes in one element took 26 to
// 30 s (bench/core_xml_bench.cc has the figures).
#ifndef KORVID_MONITOR_XML_NESTING_H_
#define KORVID_MONITOR_XML_NESTING_H_

#include <stddef.h>

// The deepest nesting ever parsed, whatever the stack: about 0.1 s of parse.
constexpr size_t kXmlMostDepth = 4096;
// The most attributes one element may carry in a document that is parsed.
// A file of 1 MiB made of elements with this many attributes each (the
// slowest such file) parses in a few tens of milliseconds.
constexpr size_t kXmlMostAttributes = 256;

// What the scan below found: the deepest nesting of elements, and the most
// attributes that one element carries (both cut short past their limits).
struct XmlShape {
  size_t depth = 0;
  size_t attributes = 0;
};

// The deepest nesting of elements that TiXmlDocument::Parse reaches on
// text, parsed as the parser does from an unknown encoding (a byte-order
// mark or the declaration's encoding decides, as there), including elements
// it enters and then finds broken. Stops early and returns a value over
// limit once the depth passes limit. Walks the text without recursion, with
// the parser's own primitives for white space, names, text and comparisons,
// so that each construct ends exactly where the parser ends it. text must be
// followed by at least four NUL bytes: the parser reads up to three bytes
// past the end of a text that ends in the lead byte of a UTF-8 sequence.
size_t XmlNestingDepth(const char* text, size_t limit);

// The same scan, also counting each element's attributes as the parser reads
// them (those of an element it then finds broken included); stops early once
// the depth passes depthLimit or one element's attributes pass
// attributeLimit, with that field over its limit. Linear in the text.
XmlShape XmlScan(const char* text, size_t depthLimit, size_t attributeLimit);

// The deepest nesting that the parser may reach on the calling thread's
// stack, from what is left of it below the caller's frame, with room to spare
// for everything else the parse and its caller do; at most kXmlMostDepth. A
// fixed, smaller value when the stack cannot be found out.
size_t XmlParserDepthLimit();

#endif  // KORVID_MONITOR_XML_NESTING_H_
