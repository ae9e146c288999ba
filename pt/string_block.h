// The heap blocks behind pt::string. Declared apart from pt/string.h so that
// the string's users see only the string, while its tests can reach the
// allocator's fatal paths directly.
#ifndef KORVID_PT_STRING_BLOCK_H_
#define KORVID_PT_STRING_BLOCK_H_

namespace pt {

// The longest string whose block size still fits an int (see
// string::blocksize): the largest multiple of 4096 below 2^31, less the
// header and the NUL.
constexpr int kMaxStringLength = 0x7FFFF000 - 9;

// Allocates the block of a string of n characters and returns its first
// character. The header holds refcount 1 and length n, the NUL after the n
// characters is set, the characters themselves are the caller's to fill.
// Fatal 0xC0015 "String overflow" when n < 1 or n > kMaxStringLength,
// 0xC0005 "Not enough memory" when the process allocator returns nothing.
char* stralloc(int n);

// Frees the block of a string returned by stralloc, whatever its count.
void strfree(char* data);

}  // namespace pt

#endif  // KORVID_PT_STRING_BLOCK_H_
