#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tf::cli {

// The ERROR prompt prefix: "ERROR:" in black on red, then one blank.
inline constexpr std::string_view errPrefix = "\033[1;30;41mERROR:\033[0;0;0m ";
// The INFO prompt prefix: "INFO:" in black on bright green, then one blank.
inline constexpr std::string_view infoPrefix = "\033[1;30;102mINFO:\033[0;0;0m ";
// Where the product manual lives; the documentation prompt points here.
inline constexpr std::string_view docURL = "https://docs.tallowfen.example/trevane-manual";

// Writes errPrefix, msg and a line feed to out (standard output by default).
void PromptErrorStr(std::string_view msg, std::FILE* out = stdout);
// PromptErrorStr with the error's message text.
void PromptError(const Error& err, std::FILE* out = stdout);
// Writes infoPrefix, msg and a line feed to out (standard output by default).
void PromptInfoStr(std::string_view msg, std::FILE* out = stdout);
// The documentation prompt; its text ends in a line feed of its own, so an
// empty line follows it.
void PromptDocs(std::FILE* out = stdout);

// The dated first line of an abort, "YYYY/MM/DD HH:MM:SS <message>\n", in
// the process's local time zone.
std::string AbortLine(const Error& err, std::time_t now);

// Ends the process: flushes standard output, writes the dated line and a
// report with the message and the call stack to standard error, and exits
// with status 2.
[[noreturn]] void Abort(const Error& err);

// The fatal-error convention after the caller logged its message: with
// debug on the documentation prompt and the abort (status 2); otherwise the
// ERROR prompt, the documentation prompt and exit status 1.
[[noreturn]] void Fatal(const Error& err, bool debug);

}  // namespace tf::cli
