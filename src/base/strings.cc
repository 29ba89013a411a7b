/*
 * Trims and splits text at white space, recognized byte by byte in UTF-8. SpaceAt matches a space
 * starting at a position. SpaceBefore finds one ending at a position by trying each length through
 * SpaceAt. TrimSpace advances from both ends, and FirstField scans to the first space after
 * trimming.
 */
#include "base/strings.h"

namespace tf {
namespace {

// Length of the UTF-8 white-space character starting at s[i], or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return IsAsciiSpace(static_cast<char>(c)) ? 1 : 0;
  // Bytes past the end read as 0. No pattern matches 0, so a sequence cut short at the end is not
  // space.
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    unsigned char b = byte(2);
    if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space character ending at s[end-1], or 0.
std::size_t SpaceBefore(std::string_view s, std::size_t end) {
  // For "\xC2\xA0" ending at end, length 1 tests 0xA0, which is not a lead byte, and gives 0.
  // Length 2 tests 0xC2 and returns 2.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (SpaceAt(s, end - len) == len) return len;
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t n = SpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = SpaceBefore(s, e);
    // Stops short of a match that would start before b, where the front scan already stopped.
    if (!n || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string_view FirstField(std::string_view s) {
  s = TrimSpace(s);
  std::size_t i = 0;
  while (i < s.size() && !SpaceAt(s, i)) ++i;
  return s.substr(0, i);
}

}  // namespace tf
