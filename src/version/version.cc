#include "version/version.h"

#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/format.h"
#include "base/strings.h"
#include "version/semver.h"

namespace tf::version {

// Defined in the file the build writes on every run (build_settings.cc).
namespace settings {
extern const char sourceControl[];
extern const char version[];
extern const char commitHash[];
extern const char commitShort[];
extern const char numCommitsAfterTag[];
extern const char isDirty[];
extern const char buildTime[];
extern const char buildUser[];
extern const char buildSudoUser[];
extern const char buildHost[];
}  // namespace settings

// The third element of the canonical short form: the patch number, maybe
// followed by the pre-release piece.
const RE2 patchPtrn("^([0-9]+)(?:[-+](.*)?)?$");

namespace {

// Parses all of text as a decimal integer of type T, without skipping white
// space or accepting a "+" sign. For an unsigned T a "-" fails too: a
// negative commit count is as meaningless as any other non-number.
template <class T>
Error ParseDecimal(std::string_view key, std::string_view text, T& value) {
  T parsed{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  const char* reason = nullptr;
  if (ec == std::errc::result_out_of_range) {
    reason = "value out of range";
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    reason = "invalid syntax";
  }
  if (reason != nullptr) {
    return Error(Format("Version: build setting %#v: parsing %#v as a decimal integer: %v", key,
                        text, reason));
  }
  value = parsed;
  return Error();
}

// The digits of a canonical version element; a failed parse leaves 0.
std::uint64_t PartNumber(std::string_view digits) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

// Fills Major, Minor and Patch from a short form that is a valid semantic
// version.
void SetNumericParts(BuildInfo& b) {
  std::string canonical = b.shortForm.substr(0, b.shortForm.find('+'));
  std::size_t dots = 0;
  for (char c : canonical) dots += c == '.' ? 1 : 0;
  // A valid version with fewer than two dots is a shorthand without any
  // pre-release piece, so appending is enough.
  for (; dots < 2; ++dots) canonical += ".0";

  std::string_view rest(canonical);
  rest.remove_prefix(1);  // the leading "v"
  std::size_t dot = rest.find('.');
  b.Major = PartNumber(rest.substr(0, dot));
  rest.remove_prefix(dot + 1);
  dot = rest.find('.');
  b.Minor = PartNumber(rest.substr(0, dot));
  rest.remove_prefix(dot + 1);
  std::string_view patch = rest.substr(0, rest.find('.'));
  std::string digits;
  if (RE2::FullMatch(patch, patchPtrn, &digits)) b.Patch = PartNumber(digits);
}

}  // namespace

Settings BuiltSettings() {
  return Settings{
      .sourceControl = settings::sourceControl,
      .version = settings::version,
      .commitHash = settings::commitHash,
      .commitShort = settings::commitShort,
      .numCommitsAfterTag = settings::numCommitsAfterTag,
      .isDirty = settings::isDirty,
      .buildTime = settings::buildTime,
      .buildUser = settings::buildUser,
      .buildSudoUser = settings::buildSudoUser,
      .buildHost = settings::buildHost,
  };
}

std::pair<BuildInfo, Error> Version() { return Version(BuiltSettings()); }

std::pair<BuildInfo, Error> Version(const Settings& s) {
  BuildInfo b;
  b.raw = {
      {"sourceControl", s.sourceControl},
      {"tag", s.version},
      {"hash", s.commitHash},
      {"shortHash", s.commitShort},
      {"postTagCommits", s.numCommitsAfterTag},
      {"dirty", s.isDirty},
      {"time", s.buildTime},
      {"user", s.buildUser},
      {"sudoUser", s.buildSudoUser},
      {"host", s.buildHost},
  };
  b.SourceControl = s.sourceControl;
  b.TagVersion = s.version;
  b.CommitHash = s.commitHash;
  b.CommitId = s.commitShort;
  b.BuildUser = s.buildUser;
  b.RealBuildUser = s.buildSudoUser;
  b.BuildHost = s.buildHost;

  // Only the last number parse that ran decides the pending error.
  Error pending;
  if (!TrimSpace(s.numCommitsAfterTag).empty()) {
    pending = ParseDecimal("postTagCommits", s.numCommitsAfterTag, b.PostTagCommits);
  }
  if (!TrimSpace(s.buildTime).empty()) {
    std::int64_t seconds = 0;
    pending = ParseDecimal("time", s.buildTime, seconds);
    if (!pending) b.BuildTime = std::chrono::sys_seconds{std::chrono::seconds{seconds}};
  }

  std::string dirty = s.isDirty;
  for (char& c : dirty) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  b.Dirty = dirty == "1";

  b.shortForm = b.TagVersion.empty() ? b.SourceControl : b.TagVersion;
  bool hasPre = true;
  if (b.TagVersion.empty()) {
    b.Pre = b.CommitHash;
  } else if (b.PostTagCommits > 0) {
    b.Pre = b.CommitId;
  } else {
    hasPre = false;
  }
  if (hasPre) b.shortForm += Format("-%v", b.Pre);
  if (b.PostTagCommits > 0 || b.Dirty) {
    b.Build = std::to_string(b.PostTagCommits);
    if (b.Dirty) b.Build += ".dirty";
    b.shortForm += Format("+%v", b.Build);
  }

  if (IsValidSemver(b.shortForm)) {
    SetNumericParts(b);
    pending = Error();
  }
  return {std::move(b), std::move(pending)};
}

}  // namespace tf::version
