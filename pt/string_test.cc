/*
 * Checks how pt::string lays out, shares and frees its buffers, and how a pt::exception holds its
 * message. Sharing is observed from outside: equal c_str() pointers mean one buffer, and
 * refcount() tells how many strings hold it. Inner scopes and temporaries end the life of some
 * holders, so that a later refcount() shows whether their references were given back.
 */
#include "pt/string.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pt/exception.h"

namespace {

TEST(StringTest, BlockSizeRoundsHeaderCharsAndNul) {
  struct Case {
    int length;
    int block;
  };
  // n + 9 bytes: 16 up to 16, 32 up to 32, multiples of 64 up to 2048, then
  // multiples of 4096.
  const Case cases[] = {
      {1, 16},   {7, 16},      {8, 32},      {23, 32},     {24, 64},     {55, 64},
      {56, 128}, {2039, 2048}, {2040, 4096}, {4087, 4096}, {4088, 8192},
  };
  // Most lengths sit on either side of a step: 55 + 9 = 64 fits a 64-byte block, while 56 + 9 = 65
  // needs 128. At 2040 the sum is 2049, and the rounding changes to whole multiples of 4096.
  for (const Case& c : cases) {
    EXPECT_EQ(pt::string::blocksize(c.length), c.block) << "length " << c.length;
  }
}

TEST(StringTest, HoldsTextAndLength) {
  // 5000 + 9 bytes round up to 8192, so this text covers the 4096-byte steps.
  const std::string long_text(5000, 'x');
  const char* texts[] = {"a", "Internal", long_text.c_str()};
  for (const char* text : texts) {
    const pt::string s(text);
    SCOPED_TRACE(std::strlen(text));
    EXPECT_STREQ(s.c_str(), text);
    EXPECT_NE(s.c_str(), text);  // its own buffer, not the caller's
    EXPECT_EQ(s.length(), static_cast<int>(std::strlen(text)));
    EXPECT_EQ(s.refcount(), 1);
  }
}

TEST(StringTest, EveryEmptyStringIsTheSharedRepresentation) {
  const pt::string made[] = {pt::string(), pt::string(nullptr), pt::string(""), pt::nullstring};
  for (const pt::string& s : made) {
    EXPECT_EQ(s.c_str(), pt::emptystr);
    EXPECT_EQ(s.length(), 0);
    EXPECT_STREQ(s.c_str(), "");
  }

  // Copies and reassignments of the empty string leave its representation
  // alone: it is never counted down to a free.
  const int count = pt::nullstring.refcount();
  {
    pt::string a;
    pt::string b(a);
    pt::string c("text");
    // Drops the only reference to "text", which frees that block, and points c at emptystr without
    // counting.
    c = a;
    a = pt::nullstring;
  }
  EXPECT_EQ(pt::nullstring.refcount(), count);
  EXPECT_EQ(pt::emptystr[0], '\0');
  EXPECT_EQ(pt::string().c_str(), pt::emptystr);
}

TEST(StringTest, CopiesShareOneCountedBuffer) {
  pt::string original("shared");
  const char* buffer = original.c_str();
  {
    pt::string copy(original);
    pt::string assigned;
    assigned = copy;
    EXPECT_EQ(copy.c_str(), buffer);
    EXPECT_EQ(assigned.c_str(), buffer);
    // One each for original, copy and assigned.
    EXPECT_EQ(original.refcount(), 3);
  }
  EXPECT_EQ(original.refcount(), 1);

  const pt::string& same = original;
  original = same;  // self-assignment must not drop the only reference
  EXPECT_EQ(original.refcount(), 1);
  EXPECT_STREQ(original.c_str(), "shared");
}

TEST(StringTest, AssignmentReleasesTheOldBuffer) {
  pt::string a("first");
  const pt::string keep(a);
  // The temporary and a share the new buffer, count 2, until the statement ends and the
  // temporary's destructor brings it back to 1.
  a = pt::string("second");
  EXPECT_STREQ(a.c_str(), "second");
  EXPECT_EQ(a.refcount(), 1);
  EXPECT_EQ(keep.refcount(), 1);  // a's reference to "first" is gone
  EXPECT_STREQ(keep.c_str(), "first");
}

TEST(ExceptionTest, MessageFromTextStringOrNull) {
  const pt::string message("failed");
  pt::exception from_string(message);
  EXPECT_EQ(from_string.text().c_str(), message.c_str());  // shared, not copied

  pt::exception from_text("boom");
  EXPECT_STREQ(from_text.text().c_str(), "boom");

  pt::exception from_null(static_cast<const char*>(nullptr));
  EXPECT_EQ(from_null.text().c_str(), pt::emptystr);
  EXPECT_EQ(from_null.text().length(), 0);
}

TEST(ExceptionTest, DeletedThroughTheRootReleasesItsMessage) {
  const pt::string message("thrown");
  pt::unknown* e = new pt::exception(message);
  // One reference is message's own, the other the exception's. The delete goes through a
  // pt::unknown pointer, so the virtual destructor has to reach the string member to give the
  // second one back.
  EXPECT_EQ(message.refcount(), 2);
  delete e;
  EXPECT_EQ(message.refcount(), 1);
}

}  // namespace
