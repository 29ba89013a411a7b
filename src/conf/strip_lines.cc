/*
 * Turns a text into a sorted list of distinct, trimmed, non-comment lines, in one pass per step
 * with no shared state.
 */
#include "conf/strip_lines.h"

#include <algorithm>

#include "base/strings.h"

namespace tf::conf {

std::vector<std::string> StringStripLines(std::string_view orig) {
  std::string_view whole = TrimSpace(orig);
  std::string text;
  text.reserve(whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // Only the CR of a CRLF pair is dropped; a lone CR stays inside its line.
    if (whole[i] == '\r' && i + 1 < whole.size() && whole[i + 1] == '\n') continue;
    text += whole[i];
  }
  std::vector<std::string_view> raw;
  // Splitting an empty text still yields one empty raw line, which the trimming loop then drops.
  for (std::size_t start = 0;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      raw.push_back(std::string_view(text).substr(start));
      break;
    }
    raw.push_back(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
  }
  // Sorting happens before trimming, so equal lines with different blanks may not end up adjacent.
  // "a", "  b", "b" sorts as "  b", "a", "b", and both "b"s survive.
  std::sort(raw.begin(), raw.end());
  std::vector<std::string> out;
  for (std::string_view line : raw) {
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    // Only a line equal to the last one kept is dropped, so the check depends on the sort above.
    if (!out.empty() && out.back() == line) continue;
    out.emplace_back(line);
  }
  return out;
}

}  // namespace tf::conf
