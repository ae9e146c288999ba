// What a subscription mask takes, said as codes: the match rule turned
// around. On each path a code matches a mask when every bit of its key is in
// the mask, which is the same as every bit of the code being in a set of
// code bits that depends on the mask and the path.
#ifndef KORVID_SDK_INSPECT_SUBSCRIPTIONS_H_
#define KORVID_SDK_INSPECT_SUBSCRIPTIONS_H_

#include <stdint.h>

#include <string>

namespace korvid {

enum class Path { kQueued, kBroadcast };

// The code bits that `mask` admits on `path`: a code matches the mask there
// exactly when (code & ~CodeBits(mask, path)) == 0.
//   queued:    code bits 0-23 are mask bits 0-23, code bits 24-30 are mask
//              bits 25-31, and code bit 31 is always admitted (the key drops
//              it); mask bit 24 admits nothing.
//   broadcast: code bits 0-22 are mask bits 0-22, code bits 23 and 24 both
//              need mask bit 23, and code bits 25-31 are mask bits 24-30;
//              mask bit 31 admits nothing.
uint32_t CodeBits(uint32_t mask, Path path);

// The codes `mask` takes on `path`, in words: "every code", "code 0 only",
// a list of up to eight codes, or how many codes the admitted bits make.
std::string DescribeCodes(uint32_t mask, Path path);

}  // namespace korvid

#endif  // KORVID_SDK_INSPECT_SUBSCRIPTIONS_H_
