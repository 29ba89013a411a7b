#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tf {

// Removes ASCII and Unicode white space (UTF-8 encoded) from both ends.
std::string_view TrimSpace(std::string_view s);

// True for an ASCII white-space byte (space, \t, \n, \v, \f, \r).
inline bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Splits at runs of white space; the first field of a non-blank text.
std::string_view FirstField(std::string_view s);

}  // namespace tf
