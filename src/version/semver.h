#pragma once

#include <string_view>

namespace tf::version {

// True when v is a Semantic Versioning 2.0.0 version with a mandatory leading
// "v": vMAJOR.MINOR.PATCH with decimal numbers without leading zeros,
// optionally followed by "-" and a pre-release (dot-separated non-empty
// identifiers of [0-9A-Za-z-], numeric ones without leading zeros) and then
// "+" and build metadata (dot-separated non-empty identifiers of
// [0-9A-Za-z-]). The shorthands vMAJOR and vMAJOR.MINOR are valid only alone.
bool IsValidSemver(std::string_view v);

}  // namespace tf::version
