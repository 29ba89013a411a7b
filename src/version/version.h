#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/error.h"

namespace tf::version {

// The ten text values the build supplies. Every one may be empty (a build
// outside a source checkout supplies none).
struct Settings {
  std::string sourceControl;       // name of the source-control system
  std::string version;             // nearest version tag, empty when none
  std::string commitHash;          // full commit identifier
  std::string commitShort;         // short commit identifier
  std::string numCommitsAfterTag;  // commits after the tag, in decimal
  std::string isDirty;             // "1" when the tree had uncommitted changes
  std::string buildTime;           // seconds since 1970-01-01 00:00:00 UTC, in decimal
  std::string buildUser;           // account the build ran under
  std::string buildSudoUser;       // the user who invoked sudo for the build, if any
  std::string buildHost;           // name of the build machine
};

// The settings captured when this binary was built.
Settings BuiltSettings();

// The zero point in time, 0001-01-01 00:00:00 UTC: the build time of a build
// that supplied none, or an unparsable one.
inline constexpr std::chrono::sys_seconds kZeroTime{
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};

// The version record made from the build settings. Built by Version() and
// never changed afterwards.
struct BuildInfo {
  std::string TagVersion;
  std::uint64_t PostTagCommits = 0;  // 0 when absent or not a number
  std::string CommitHash;
  std::string CommitId;
  std::string BuildUser;
  std::string RealBuildUser;
  std::chrono::sys_seconds BuildTime = kZeroTime;  // kZeroTime when absent or not a number
  std::string BuildHost;
  bool Dirty = false;
  std::string SourceControl;
  // Numeric parts of the short form; 0 unless it is a valid semantic version.
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
  std::string Pre;    // pre-release piece of the short form, without "-"
  std::string Build;  // build piece of the short form, without "+"
  // All ten settings under the keys sourceControl, tag, hash, shortHash,
  // postTagCommits, dirty, time, user, sudoUser and host.
  std::map<std::string, std::string> raw;
  std::string shortForm;

  // The short form, e.g. "v2.4.1-1a2b3c4+3.dirty"; what -v prints.
  const std::string& Short() const { return shortForm; }
  // The multi-line description that -V prints; every line ends with "\n"
  // and the last lines are those of Meta().
  std::string Detail() const;
  // The build user, time and host lines, each ending with "\n".
  std::string Meta() const;
};

// Builds the record from the settings of this binary.
std::pair<BuildInfo, Error> Version();

// Builds the record from s. The record is complete also when an error is
// returned. The error, a failed decimal parse of the build time (or, when no
// build time is given, of the commit count), is returned only when the short
// form is not a valid semantic version; otherwise a bad number just stays 0.
std::pair<BuildInfo, Error> Version(const Settings& s);

// Renders t as "2006-01-02 15:04:05 +0000 UTC", four-digit years included
// (year 1 gives "0001-01-01 00:00:00 +0000 UTC").
std::string FormatBuildTime(std::chrono::sys_seconds t);

// "%v" writes the short form; "%#v" writes every field by name.
void FormatValue(std::string& out, const BuildInfo& b, bool detailed);

}  // namespace tf::version
