#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tf::cli {

// The option record. All fields are switches that default to false.
struct Args {
  bool Version = false;        // -v, --version
  bool DetailVersion = false;  // -V, --detail
  bool DoDebug = false;        // -d, --debug, default from TALLOWFEN_DEBUG
};

// "%v" and "%#v" of the option record.
void FormatValue(std::string& out, const Args& a, bool detailed);

// The environment variable that gives the debug switch its default.
inline constexpr std::string_view kDebugEnv = "TALLOWFEN_DEBUG";

// What the option parser made of a command line: the options, or a request
// for the help text, or an error whose message is meant for standard error.
struct ParseOutcome {
  Args args;
  bool help = false;
  Error err;
};

// Parses the arguments after the program name. Short switches may be
// combined (-dv), "--" ends the options, and arguments that are not options
// are ignored wherever they stand. -h/--help stops parsing at once. Only
// after a clean parse, and only when neither -d nor --debug was given, is
// debugEnv (the value of TALLOWFEN_DEBUG, nullopt when unset) consulted.
ParseOutcome ParseArgs(std::span<const std::string> args, const std::optional<std::string>& debugEnv);

// The help text for a terminal width columns wide, every line ending in a
// line feed. progName is shown in the usage line.
std::string HelpText(std::string_view progName, int width);

// The last element of the path the program was started under; "tallowfen"
// when there is none.
std::string ProgramName(std::string_view argv0);

// The width of the terminal on standard input, or 80 when it is unknown.
int TerminalWidth();

}  // namespace tf::cli
