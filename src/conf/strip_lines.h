#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tf::conf {

// Normalizes a text into lines: trims the whole text, turns CRLF into LF,
// splits at LF, sorts the raw lines by bytes (before trimming them), then
// trims each and drops empty lines, lines starting with "#" and a line equal
// to the one kept just before it. Keeps no state.
std::vector<std::string> StringStripLines(std::string_view orig);

}  // namespace tf::conf
