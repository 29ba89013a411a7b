/*
 * Validates a version string by consuming a string_view from the front. IsValidSemver strips the
 * "v" and each number with TakeNumber, then passes the pre-release and build pieces to
 * ValidIdentifiers; only the pre-release asks it to reject leading zeros in all-digit identifiers.
 */
#include "version/semver.h"

namespace tf::version {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Consumes a version number from the front of s: digits, no leading zero.
bool TakeNumber(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  // An empty run fails, and so does any run of two or more digits starting with 0, so "0" passes
  // and "01" fails; s is shortened only on success.
  if (n == 0 || (n > 1 && s[0] == '0')) return false;
  s.remove_prefix(n);
  return true;
}

// Checks a dot-separated list of identifiers.
bool ValidIdentifiers(std::string_view s, bool numericNoLeadingZero) {
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view ident = s.substr(0, dot);
    if (ident.empty()) return false;
    bool allDigits = true;
    for (char c : ident) {
      if (!IsIdentChar(c)) return false;
      allDigits = allDigits && IsDigit(c);
    }
    // Only an all-digit identifier longer than one character is checked, so "0a" and "0" pass
    // while "01" fails.
    if (numericNoLeadingZero && allDigits && ident.size() > 1 && ident[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

bool IsValidSemver(std::string_view v) {
  if (v.empty() || v[0] != 'v') return false;
  v.remove_prefix(1);
  if (!TakeNumber(v)) return false;
  if (v.empty()) return true;
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!TakeNumber(v)) return false;
  if (v.empty()) return true;
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!TakeNumber(v)) return false;

  std::size_t plus = v.find('+');
  std::string_view pre = v.substr(0, plus);
  if (!pre.empty()) {
    // Everything between the patch and the first "+" must be empty or "-" followed by identifiers;
    // a second "+" falls inside the build piece and fails there, because "+" is not an identifier
    // character.
    if (pre[0] != '-' || !ValidIdentifiers(pre.substr(1), true)) return false;
  }
  if (plus != std::string_view::npos && !ValidIdentifiers(v.substr(plus + 1), false)) {
    return false;
  }
  return true;
}

}  // namespace tf::version
