/*
 * Gives each level its upper-case tag and implements MemoryLogger. MemoryLogger appends every
 * written message under one mutex, so tests can read entries while other threads still log.
 * Entries copies the list, Has searches it and Dump renders it with tags.
 */
#include "base/logger.h"

namespace tf {

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::Emerg: return "EMERGENCY";
    case Level::Alert: return "ALERT";
    case Level::Crit: return "CRITICAL";
    case Level::Err: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Notice: return "NOTICE";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  // Reached only for a value outside the enumerators, such as static_cast<Level>(9).
  return "UNKNOWN";
}

std::vector<MemoryLogger::Entry> MemoryLogger::Entries() const {
  std::lock_guard lock(mu_);
  // The copy is taken under the lock, so the caller can walk it while writers continue.
  return entries_;
}

bool MemoryLogger::Has(Level level, std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_)
    if (e.level == level && e.message == message) return true;
  return false;
}

std::string MemoryLogger::Dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& e : entries_) {
    out += '[';
    out += LevelTag(e.level);
    out += "] ";
    out += e.message;
    out += '\n';
  }
  return out;
}

// The location is dropped. The text is copied because Log passes a view of a temporary formatted
// string.
void MemoryLogger::Write(Level level, std::string_view message, const std::source_location&) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{level, std::string(message)});
}

std::shared_ptr<Logger> MakeNullLogger() { return std::make_shared<NullLogger>(); }

}  // namespace tf
