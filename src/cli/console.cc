/*
 * Writes colored prompts to the console and ends the process on fatal errors. Fatal chooses
 * between a plain exit with status 1 after the ERROR and documentation prompts and, in debug mode,
 * Abort, which writes a dated line, a report and the call stack to standard error and exits with
 * status 2.
 */
#include "cli/console.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/format.h"

namespace tf::cli {

void PromptErrorStr(std::string_view msg, std::FILE* out) {
  std::fputs(Format("%v%v\n", errPrefix, msg).c_str(), out);
}

void PromptError(const Error& err, std::FILE* out) { PromptErrorStr(err.Message(), out); }

void PromptInfoStr(std::string_view msg, std::FILE* out) {
  std::fputs(Format("%v%v\n", infoPrefix, msg).c_str(), out);
}

void PromptDocs(std::FILE* out) { PromptInfoStr(Format("See the documentation at %v\n", docURL), out); }

std::string AbortLine(const Error& err, std::time_t now) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  // The stamp "YYYY/MM/DD HH:MM:SS " is 20 characters, so 32 leaves room. Its trailing blank
  // separates it from the message.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  return stamp + err.Message() + "\n";
}

void Abort(const Error& err) {
  // Standard output is flushed first, so prompts already queued appear before the report on
  // standard error.
  std::fflush(stdout);
  std::string report = AbortLine(err, std::time(nullptr));
  report += Format("\ntallowfen: abort: %v\n\ncall stack:\n", err.Message());
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  void* frames[64];
  // At most 64 frames are captured; deeper stacks are cut off.
  int n = ::backtrace(frames, 64);
  // Writes straight to the descriptor, so it needs no memory of its own.
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::exit(2);
}

void Fatal(const Error& err, bool debug) {
  if (debug) {
    PromptDocs();
    Abort(err);
  }
  PromptError(err);
  PromptDocs();
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace tf::cli
