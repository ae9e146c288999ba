#include "monitor/xml_nesting.h"

#include <pthread.h>
#include <stdint.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// The text with the four NUL bytes the scan and the parser may read.
std::string Padded(const std::string& text) { return text + std::string(4, '\0'); }

// How deeply the parser nested elements, from the tree it built: it links
// every node it entered, also one it then found broken.
size_t TreeDepth(const TiXmlNode* node) {
  size_t deepest = 0;
  for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
    deepest = std::max(deepest, TreeDepth(child));
  }
  return deepest + (node->ToElement() != nullptr ? 1 : 0);
}

size_t ParsedDepth(const std::string& padded) {
  TiXmlDocument document;
  document.Parse(padded.c_str());
  return TreeDepth(&document);
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(XmlNestingDepth, CountsWhatTheParserNests) {
  struct Case {
    const char* name;
    std::string text;
    size_t depth;
  } cases[] = {
      {"the core's own file",
       "<?xml ?>\n<Qorb Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" "
       "/>\n</Qorb>\n",
       2},
      {"siblings do not add up", "<a>" + Repeat("<b/><c></c>", 50) + "</a>", 2},
      {"unclosed", Repeat("<a>", 40), 40},
      {"tags in a comment, CDATA and attribute values",
       "<a><!--<b><b>--><![CDATA[<b><b>]]><c x='<b><b>'/></a>", 2},
      {"an end tag in an attribute value closes nothing", "<a><b x=\"</b></a>\"><c/></b></a>", 3},
      // In UTF-8 (after the declaration) a lead byte swallows the bytes
      // after it, here the "</" of what looks like an end tag.
      {"a UTF-8 lead byte hides an end tag", "<?xml ?><a>\xE0</a><b>\xE0</b><c/>", 3},
      {"the same bytes in a legacy encoding", "<?xml encoding='latin1'?><a>\xE0</a><b/>", 1},
      {"a broken element counts", "<a><b", 2},
      {"a declaration that ends in white space", "<?xml a ", 0},
      {"an encoding that starts with a NUL is UTF-8", "<?xml encoding='&#x;'?><a>\xE0</a><b/>", 2},
      {"nothing after an error counts", "<a></b><c><d><e>", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string padded = Padded(c.text);
    EXPECT_EQ(XmlNestingDepth(padded.c_str(), 1000), c.depth);
    EXPECT_EQ(ParsedDepth(padded), c.depth);
  }
}

TEST(XmlScan, CountsTheMostAttributesOfOneElement) {
  struct Case {
    const char* text;
    size_t attributes;
  } cases[] = {
      {"<a x='1' y='2'><b z='3'/></a>", 2},
      {"<a x='1'/><b x='1' y='2' z='3'/>", 3},
      {"<?xml version='1.0' encoding='UTF-8' standalone='yes'?><a/>", 0},  // no attributes there
      {"<a x='1' y='2' x='3'/>", 3},  // a repeat ends the element, counted
      {"<!-- <a x='1' y='2'/> --><a x='1'/>", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(XmlScan(Padded(c.text).c_str(), 100, 100).attributes, c.attributes);
  }
  // Stops at the first element past the limit.
  const std::string many = Padded("<a x='1' y='2' z='3'><b/><c><d/></c></a>");
  const XmlShape shape = XmlScan(many.c_str(), 100, 2);
  EXPECT_EQ(shape.attributes, 3u);
  EXPECT_EQ(shape.depth, 1u);
}

TEST(XmlNestingDepth, StopsPastTheLimit) {
  const std::string deep = Padded(Repeat("<a>", 100000));
  EXPECT_EQ(XmlNestingDepth(deep.c_str(), 500), 501u);
  EXPECT_EQ(XmlNestingDepth(deep.c_str(), 200000), 100000u);
}

// Random texts from the pieces the parser tells apart: the scan must agree
// with the parser's own tree on every one.
TEST(XmlNestingDepth, AgreesWithTheParserOnRandomTexts) {
  // clang-format off
  static const char* const kPieces[] = {
      "<a>", "</a>", "<b>", "</b>", "<a/>", "<a x='1'>", "<a x=\"/>\">", "<a x=y>", "<a x='<a>'>",
      "<a x='1' x='2'>", "<!--", "-->", "<![CDATA[", "]]>", "<!", "<!DOCTYPE a>", ">", "/>", "/",
      " ", "\n", "t", "&", "&amp;", "&#x41;", "&#65;", "&#x;", ";", "\xE0", "\xC3\xA9", "\xF0",
      "\xEF\xBB\xBF", "\xFF", "\x80", "<?xml ?>", "<?xml version='1.0'?>",
      "<?xml encoding='latin1'?>", "<?xml encoding=\"UTF-8\"?>", "<?XML ?>", "<?xml version='>'?>",
      "<?xml foo='>'?>", "<?xml ", "<?xml version='1' ", "<?xml encoding=", "'", "\"", "=", "<_a>",
      "</_a>", "<a ", "<a x", "<a x=", "< a>", "</a", "</a >", "</ a>", "<", "<1>", "<?", "?>", "x",
      "-", "<![CDATA[x", "<!--x"};
  // clang-format on
  const size_t count = sizeof kPieces / sizeof kPieces[0];
  std::mt19937 random(20240607);
  for (int i = 0; i < 40000; ++i) {
    std::string text;
    const size_t pieces = random() % (i % 10 == 0 ? 200 : 40);
    for (size_t k = 0; k < pieces; ++k) text += kPieces[random() % count];
    const std::string padded = Padded(text);
    const size_t parsed = ParsedDepth(padded);
    ASSERT_EQ(XmlNestingDepth(padded.c_str(), 100000), parsed) << "text #" << i << ": " << text;
  }
}

// On a thread whose stack the test provides: how much of it is left below
// the thread's first frame, the limit there, and whether a document nested
// that deeply parses.
struct DeepParse {
  const char* bottom = nullptr;
  size_t left = 0;
  size_t limit = 0;
  bool parsed = false;
};

void* ParseAtTheLimit(void* arg) {
  auto* run = static_cast<DeepParse*>(arg);
  run->left =
      static_cast<size_t>(static_cast<const char*>(__builtin_frame_address(0)) - run->bottom);
  run->limit = XmlParserDepthLimit();
  const std::string text = Padded(Repeat("<a>", run->limit) + Repeat("</a>", run->limit));
  TiXmlDocument document;
  document.Parse(text.c_str());
  run->parsed = !document.Error();
  return nullptr;
}

TEST(XmlParserDepthLimit, TheParserFitsTheStackItAllows) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps some 900 KiB of its own at the top of each stack.
  const size_t stacks[] = {size_t{1} << 20, size_t{3} << 19};
#else
  const size_t stacks[] = {size_t{256} << 10, size_t{1} << 20};
#endif
  for (size_t stack : stacks) {
    SCOPED_TRACE(stack);
    std::vector<char> memory(stack + 4096);
    char* const bottom = memory.data() + (4096 - reinterpret_cast<uintptr_t>(memory.data()) % 4096);
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstack(&attributes, bottom, stack), 0);
    DeepParse run;
    run.bottom = bottom;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, ParseAtTheLimit, &run), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    // What is left (less what the thread library and sanitizers keep at the
    // top of a stack) is offered, bar the reserve, at 256 bytes a level; the
    // two frames measured are a little apart.
    const size_t reserve = 128 * 1024;
    const size_t offered =
        std::min(kXmlMostDepth, run.left > reserve ? (run.left - reserve) / 256 : 0);
    EXPECT_NEAR(static_cast<double>(run.limit), static_cast<double>(offered), 8.0);
    if (run.limit > 0) {
      EXPECT_TRUE(run.parsed);
    }
  }
}

void* LimitHere(void* arg) {
  *static_cast<size_t*>(arg) = XmlParserDepthLimit();
  return nullptr;
}

TEST(XmlParserDepthLimit, IsBoundedWhateverTheStack) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, size_t{64} << 20), 0);
  size_t limit = 0;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, LimitHere, &limit), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(limit, kXmlMostDepth);
}

}  // namespace
