#include "cli/log_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tf::cli {
namespace {

using namespace std::chrono;

// 2026-03-04 05:06:07 UTC plus the given sub-second part.
system_clock::time_point At(nanoseconds sub) {
  return sys_days{year{2026} / March / 4} + hours{5} + minutes{6} + seconds{7} + sub;
}

// Sets TZ for the scope of a test and restores it afterwards, so that a
// layout that wrongly used local time shows up whatever the host's zone.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LogLineTest, LayoutWithAndWithoutDebug) {
  ScopedTZ tz("XST-5:30");
  const std::source_location loc = std::source_location::current();
  const std::string where = std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ": ";
  struct Case {
    bool debug;
    nanoseconds sub;
    std::string line;
  };
  const Case cases[] = {
      {false, microseconds{89}, "Tallowfen(alice) 2026/03/04 05:06:07.000089 [INFO] main: hello\n"},
      // Microseconds are cut, not rounded: the second must not tick over.
      {false, nanoseconds{999'999'999}, "Tallowfen(alice) 2026/03/04 05:06:07.999999 [INFO] main: hello\n"},
      {false, nanoseconds{0}, "Tallowfen(alice) 2026/03/04 05:06:07.000000 [INFO] main: hello\n"},
      {true, microseconds{123456}, "Tallowfen(alice) 2026/03/04 05:06:07.123456 " + where + "[INFO] main: hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FormatLogLine(stdlibLogFlags[c.debug ? 1 : 0], "Tallowfen(alice) ", At(c.sub), loc, Level::Info,
                            "main: hello"),
              c.line);
  }
  // The source location is a full path, not just the file's name.
  EXPECT_EQ(where.front(), '/') << where;
}

TEST(LogLineTest, LevelTags) {
  const struct {
    Level level;
    std::string_view tag;
  } cases[] = {
      {Level::Emerg, "EMERGENCY"}, {Level::Alert, "ALERT"}, {Level::Crit, "CRITICAL"},
      {Level::Err, "ERROR"},       {Level::Warning, "WARNING"}, {Level::Notice, "NOTICE"},
      {Level::Info, "INFO"},       {Level::Debug, "DEBUG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(FormatLogLine(stdlibLogFlags[0], "P ", At({}), std::source_location::current(), c.level, "m"),
              "P 2026/03/04 05:06:07.000000 [" + std::string(c.tag) + "] m\n");
  }
}

TEST(LogLineTest, MessagesEndInExactlyOneLineFeed) {
  const struct {
    std::string_view message;
    std::string_view tail;
  } cases[] = {
      {"", "[INFO] \n"},
      {"one", "[INFO] one\n"},
      {"one\n", "[INFO] one\n"},
      {"one\ntwo", "[INFO] one\ntwo\n"},
      {"100% %v", "[INFO] 100% %v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string line =
        FormatLogLine(stdlibLogFlags[0], "P ", At({}), std::source_location::current(), Level::Info, c.message);
    EXPECT_EQ(line, "P 2026/03/04 05:06:07.000000 " + std::string(c.tail));
  }
}

}  // namespace
}  // namespace tf::cli
