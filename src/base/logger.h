#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace tf {

// Syslog severities.
enum class Level { Emerg = 0, Alert = 1, Crit = 2, Err = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// Upper-case tag of a level as written in log files ("DEBUG", "ERROR", ...).
std::string_view LevelTag(Level level);

// A format text together with the place of the logging call.
struct FmtLoc {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FmtLoc(const S& f, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(f), loc(l) {}
  std::string_view fmt;
  std::source_location loc;
};

// The leveled logger handed to every component. Safe for concurrent calls.
// Debug messages are formatted and written only when debug is on. Without
// arguments a message is written unchanged; callers ignore results.
class Logger {
 public:
  virtual ~Logger() = default;

  bool DebugEnabled() const { return debug_; }

  template <class... A> void Emerg(FmtLoc f, const A&... a) { Log(Level::Emerg, f, a...); }
  template <class... A> void Alert(FmtLoc f, const A&... a) { Log(Level::Alert, f, a...); }
  template <class... A> void Crit(FmtLoc f, const A&... a) { Log(Level::Crit, f, a...); }
  template <class... A> void Err(FmtLoc f, const A&... a) { Log(Level::Err, f, a...); }
  template <class... A> void Warning(FmtLoc f, const A&... a) { Log(Level::Warning, f, a...); }
  template <class... A> void Notice(FmtLoc f, const A&... a) { Log(Level::Notice, f, a...); }
  template <class... A> void Info(FmtLoc f, const A&... a) { Log(Level::Info, f, a...); }
  template <class... A> void Debug(FmtLoc f, const A&... a) {
    if (debug_) Log(Level::Debug, f, a...);
  }

 protected:
  explicit Logger(bool debug) : debug_(debug) {}
  // Delivers one formatted message; implementations serialize themselves.
  virtual void Write(Level level, std::string_view message, const std::source_location& loc) = 0;

 private:
  template <class... A>
  void Log(Level level, FmtLoc f, const A&... a) {
    Write(level, Format(f.fmt, a...), f.loc);
  }
  bool debug_;
};

// Discards everything; stands in where no logger is given.
class NullLogger final : public Logger {
 public:
  NullLogger() : Logger(false) {}

 protected:
  void Write(Level, std::string_view, const std::source_location&) override {}
};

// Keeps every message in memory; for tests.
class MemoryLogger final : public Logger {
 public:
  struct Entry {
    Level level;
    std::string message;
  };
  explicit MemoryLogger(bool debug = true) : Logger(debug) {}

  std::vector<Entry> Entries() const;
  // True when some entry has this level and exactly this text.
  bool Has(Level level, std::string_view message) const;
  // The entries' texts joined by newlines, each prefixed by its tag; for failure output.
  std::string Dump() const;

 protected:
  void Write(Level level, std::string_view message, const std::source_location& loc) override;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

std::shared_ptr<Logger> MakeNullLogger();

}  // namespace tf
