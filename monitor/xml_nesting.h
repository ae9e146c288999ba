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
// 16,000; an 8 MiB stack would hold some 32,000 levels, about 6 s).
#ifndef KORVID_MONITOR_XML_NESTING_H_
#define KORVID_MONITOR_XML_NESTING_H_

#include <stddef.h>

// The deepest nesting ever parsed, whatever the stack: about 0.1 s of parse.
constexpr size_t kXmlMostDepth = 4096;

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

// The deepest nesting that the parser may reach on the calling thread's
// stack, from what is left of it below the caller's frame, with room to spare
// for everything else the parse and its caller do; at most kXmlMostDepth. A
// fixed, smaller value when the stack cannot be found out.
size_t XmlParserDepthLimit();

#endif  // KORVID_MONITOR_XML_NESTING_H_
