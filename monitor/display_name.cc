#include "monitor/display_name.h"

#include <stddef.h>

namespace {

// The length of the well-formed UTF-8 sequence at text[i] (no overlong
// forms, no surrogates, nothing past U+10FFFF) that encodes a character XML
// 1.0 allows, or 0. U+FFFE and U+FFFF (EF BF BE, EF BF BF) are the only
// such code points that XML leaves out beside the control characters and the
// surrogates.
size_t Utf8Length(const std::string& text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  if (lead == 0xEF && at(i + 1) == 0xBF && at(i + 2) >= 0xBE) return 0;  // U+FFFE, U+FFFF
  return length;
}

}  // namespace

wxString DisplayName(const std::string& raw) {
  bool plain = true;
  for (size_t i = 0; i < raw.size() && plain;) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      const size_t length = Utf8Length(raw, i);
      plain = length > 0;
      i += length;
    } else {
      plain = c >= 0x20 && c != 0x7F;
      ++i;
    }
  }
  if (plain) return wxString::FromUTF8(raw.data(), raw.size());
  std::string shown;
  for (size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    const size_t length = c >= 0x80 ? Utf8Length(raw, i) : 1;
    if (length > 1) {
      shown.append(raw, i, length);
      i += length;
      continue;
    }
    if (c == '\\') {
      shown += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0xF];
    } else {
      shown += static_cast<char>(c);
    }
    ++i;
  }
  return wxString::FromUTF8(shown.data(), shown.size());
}
