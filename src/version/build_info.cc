/*
 * Builds the text forms of BuildInfo. FormatBuildTime renders a seconds count as a UTC civil date
 * and time. Meta adds the user, time and host lines, and Detail embeds Meta after the version
 * block. FormatValue prints either the short form or every field as a record.
 */
#include <cinttypes>
#include <cstdio>

#include "base/format.h"
#include "version/version.h"

namespace tf::version {

std::string FormatBuildTime(std::chrono::sys_seconds t) {
  // Plain 64-bit civil-date arithmetic instead of std::chrono::year_month_day,
  // whose years stop at 32767: a build time may be any 64-bit count.
  std::int64_t secs = t.time_since_epoch().count();
  // Division truncates toward zero. For secs = -1 this gives days = 0 and tod = -1, so the step
  // below moves it to day -1 at 86399, which is 1969-12-31 23:59:59.
  std::int64_t days = secs / 86400;
  std::int64_t tod = secs % 86400;
  if (tod < 0) {
    tod += 86400;
    --days;
  }
  std::int64_t z = days + 719468;  // days since 0000-03-01
  // 146097 is the number of days in 400 Gregorian years. The z - 146096 term makes the division
  // floor for negative z.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Worked case: days = 0 gives z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10,
  // day = 1, month = 1, year = 1970.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char buf[80];
  std::snprintf(buf, sizeof buf,
                "%s%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02" PRId64 ":%02" PRId64
                ":%02" PRId64 " +0000 UTC",
                year < 0 ? "-" : "", year < 0 ? -year : year, month, day, tod / 3600,
                tod / 60 % 60, tod % 60);
  return buf;
}

std::string BuildInfo::Meta() const {
  std::string out;
  // Both users are printed only when a distinct real user was recorded; otherwise the single
  // BuildUser line stands alone.
  if (!RealBuildUser.empty() && RealBuildUser != BuildUser) {
    out += Format("Real Build User: %v\n", RealBuildUser);
    out += Format("Sudo Build User: %v\n", BuildUser);
  } else {
    out += Format("Build User: %v\n", BuildUser);
  }
  out += Format("Build Time: %v\n", FormatBuildTime(BuildTime));
  out += Format("Build Host: %v\n", BuildHost);
  return out;
}

std::string BuildInfo::Detail() const {
  std::string out = shortForm + "\n\n";
  out += "====\n";
  out += Format("Source Control: %v\n", SourceControl);
  // There are three shapes. Without a tag, the output says Unversioned and shows the hash. After
  // commits past the tag, it shows the tag as base plus the hash. Exactly on the tag, it shows the
  // tag alone.
  if (TagVersion.empty()) {
    out += "Version: (Unversioned)\n";
    out += Format("Commit Hash: %v\n", CommitHash);
  } else if (PostTagCommits > 0) {
    out += Format("Version Base: %v\n", TagVersion);
    out += Format("Commit Hash: %v\n", CommitHash);
  } else {
    out += Format("Version: %v\n", TagVersion);
  }
  // Without a tag, commits are counted since CommitId instead.
  out += Format("# of Commits Since %v: %v\n", TagVersion.empty() ? CommitId : TagVersion,
                PostTagCommits);
  out += "Uncommitted/Unstaged Changes: ";
  out += Dirty ? "yes (dirty/monkeypatched build)\n" : "no (clean build)\n";
  if (!TagVersion.empty()) {
    out += "====\n";
    out += Format("Major: %v\nMinor: %v\nPatch: %v\n", Major, Minor, Patch);
  }
  out += "====\n";
  out += Meta();
  return out;
}

void FormatValue(std::string& out, const BuildInfo& b, bool detailed) {
  if (!detailed) {
    out += b.shortForm;
    return;
  }
  RecordWriter(out, "version.BuildInfo", true)
      .Field("TagVersion", b.TagVersion)
      .Field("PostTagCommits", b.PostTagCommits)
      .Field("CommitHash", b.CommitHash)
      .Field("CommitId", b.CommitId)
      .Field("BuildUser", b.BuildUser)
      .Field("RealBuildUser", b.RealBuildUser)
      .Field("BuildTime", FormatBuildTime(b.BuildTime))
      .Field("BuildHost", b.BuildHost)
      .Field("Dirty", b.Dirty)
      .Field("SourceControl", b.SourceControl)
      .Field("Major", b.Major)
      .Field("Minor", b.Minor)
      .Field("Patch", b.Patch)
      .Field("Pre", b.Pre)
      .Field("Build", b.Build)
      .Field("raw", b.raw)
      .Field("short", b.shortForm);
}

}  // namespace tf::version
