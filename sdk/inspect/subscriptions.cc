/*
 * Works out which codes a subscription mask lets through, first as a set of bits and then in
 * words. CodeBits undoes the key's bit shifts for one path, and DescribeCodes builds on its
 * result, listing the codes from CodesOf when few bits are admitted and giving their number
 * otherwise. No state is kept between calls.
 */
#include "sdk/inspect/subscriptions.h"

#include <stdio.h>

#include <vector>

namespace korvid {
namespace {

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

int BitCount(uint32_t bits) { return __builtin_popcount(bits); }

// Every code made of some of `bits`, smallest first.
std::vector<uint32_t> CodesOf(uint32_t bits) {
  std::vector<uint32_t> codes;
  uint32_t subset = 0;
  do {
    codes.push_back(subset);
    // For bits 0x5 this gives 0, 1, 4, 5 and then 0 again, which ends the loop.
    subset = (subset - bits) & bits;  // the next subset of `bits`, in order
  } while (subset != 0);
  return codes;
}

}  // namespace

uint32_t CodeBits(uint32_t mask, Path path) {
  if (path == Path::kQueued) {
    // Mask 0x04000001 gives 0x82000001: bit 26 moves down to 25 and bit 31 is added.
    return (mask & 0x00FFFFFFu) | ((mask >> 1) & 0x7F000000u) | 0x80000000u;
  }
  const uint32_t bit23 = (mask & 0x00800000u) != 0 ? 0x01800000u : 0;
  return (mask & 0x007FFFFFu) | bit23 | ((mask & 0x7F000000u) << 1);
}

std::string DescribeCodes(uint32_t mask, Path path) {
  const uint32_t bits = CodeBits(mask, path);
  if (bits == 0xFFFFFFFFu) return "every code";
  // On the queued path bit 31 comes with every code: said once at the end.
  const uint32_t own = path == Path::kQueued ? bits & 0x7FFFFFFFu : bits;
  if (own == 0) {
    return path == Path::kQueued ? "codes 0x00000000 and 0x80000000 (key 0)" : "code 0 only";
  }
  const std::string bit31 = path == Path::kQueued ? ", and each of them with bit 31 set" : "";
  std::string text;
  // Three bits make at most eight codes.
  if (BitCount(own) <= 3) {
    const std::vector<uint32_t> codes = CodesOf(own);
    text = "codes ";
    for (size_t i = 0; i < codes.size(); ++i) {
      if (i > 0) text += i + 1 == codes.size() ? " and " : ", ";
      text += Hex(codes[i]);
    }
  } else {
    text = "the " + std::to_string(1ull << BitCount(own)) + " codes made of the bits " + Hex(own) +
           ", 0 included";
  }
  return text + bit31;
}

}  // namespace korvid
