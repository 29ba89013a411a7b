/*
 * Parses the command line against a fixed table of switch options, grouped as the help text shows
 * them, and renders that table as help for a given terminal width. ParseArgs walks the arguments
 * once and sets Args fields through member pointers. It stops at the first error or help request,
 * and only after a complete pass does it fall back to the debug variable. HelpText measures the
 * widest option label to place one shared description column, then wraps each description into it.
 */
#include "cli/args.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "base/format.h"

namespace tf::cli {
namespace {

struct OptionSpec {
  char shortName;
  std::string_view longName;
  std::string_view help;
  std::string_view env;    // empty: no environment default
  // A member pointer that the parser sets to true when the option is given.
  bool Args::*field;       // nullptr: the parser's own help option
};

struct OptionGroup {
  std::string_view heading;
  std::span<const OptionSpec> options;
};

constexpr std::array appOptions{
    OptionSpec{'v', "version", "Print the version and exit.", "", &Args::Version},
    OptionSpec{'V', "detail", "Print detailed version info and exit.", "", &Args::DetailVersion},
    OptionSpec{'d', "debug",
               "If specified, enable debug logging. This WILL log potentially sensitive information, so be "
               "careful.",
               kDebugEnv, &Args::DoDebug},
};
constexpr std::array helpOptions{
    OptionSpec{'h', "help", "Show this help message", "", nullptr},
};
// FindShort, FindLong and HelpText all walk these groups in this order, so the first matching
// entry wins and rows print in this sequence.
const std::array<OptionGroup, 2> groups{
    OptionGroup{"Application Options", appOptions},
    OptionGroup{"Help Options", helpOptions},
};

const OptionSpec* FindShort(char c) {
  for (const auto& g : groups)
    for (const auto& o : g.options)
      if (o.shortName == c) return &o;
  return nullptr;
}

const OptionSpec* FindLong(std::string_view name) {
  for (const auto& g : groups)
    for (const auto& o : g.options)
      if (o.longName == name) return &o;
  return nullptr;
}

// "-d, --debug": how option errors and the help text name an option.
std::string WholeOption(const OptionSpec& o) {
  // Gives "-d, --debug" for the debug entry. The longest such label fixes the help column.
  return Format("%s%s, %s%s", "-", std::string(1, o.shortName), "--", o.longName);
}

Error UnknownFlag(std::string_view name) { return Error(Format("unknown flag `%s'", name)); }

Error BoolWithArgument(const OptionSpec& o) {
  return Error(Format("bool flag `%s' cannot have an argument", WholeOption(o)));
}

// Truth values as the debug variable accepts them.
std::optional<bool> ParseBool(std::string_view v) {
  // Only these exact spellings count: an empty value means true, and surrounding blanks or other
  // case mixes are rejected.
  for (std::string_view t : {"", "1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Splits text into lines of at most width bytes at blanks; a word longer
// than width stands alone on its line.
std::vector<std::string> Wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  // Words are split at single spaces, and the empty words left by runs of spaces are skipped. For
  // "a bb ccc" at width 5: "a", then "a bb" (4 bytes), then 4+1+3=8 exceeds 5, so "a bb" is
  // flushed and "ccc" starts the next line.
  while (i < text.size()) {
    std::size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view word = text.substr(i, j - i);
    i = j + 1;
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  // Empty text still yields one empty line, so HelpText always writes a row for every option.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

void FormatValue(std::string& out, const Args& a, bool detailed) {
  RecordWriter(out, "Args", detailed)
      .Field("Version", a.Version)
      .Field("DetailVersion", a.DetailVersion)
      .Field("DoDebug", a.DoDebug);
}

ParseOutcome ParseArgs(std::span<const std::string> args, const std::optional<std::string>& debugEnv) {
  ParseOutcome r;
  bool debugGiven = false;
  // Returns false when parsing must stop (help or an error).
  auto set = [&](const OptionSpec& o) {
    if (!o.field) {
      r.help = true;
      return false;
    }
    // Setting a field that is already true is harmless, so repeated switches are accepted.
    r.args.*o.field = true;
    if (o.field == &Args::DoDebug) debugGiven = true;
    return true;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;  // "-" alone and plain words are arguments
    if (a.starts_with("--")) {
      std::string_view body = a.substr(2);
      auto eq = body.find('=');
      // Without '=', eq is npos and substr keeps the whole body. "--bogus=1" therefore looks up
      // "bogus".
      const OptionSpec* o = FindLong(body.substr(0, eq));
      if (!o) {
        r.err = UnknownFlag(body.substr(0, eq));
        return r;
      }
      // Any '=' is rejected, even one with an empty value such as "--debug=".
      if (eq != std::string_view::npos) {
        r.err = BoolWithArgument(*o);
        return r;
      }
      if (!set(*o)) return r;
      continue;
    }
    // Each letter is handled in turn: "-dv" sets debug, then version. "-dfoo" sets debug before
    // failing on 'f'.
    std::string_view cluster = a.substr(1);
    for (std::size_t k = 0; k < cluster.size(); ++k) {
      const OptionSpec* o = FindShort(cluster[k]);
      if (!o) {
        r.err = UnknownFlag(cluster.substr(k, 1));
        return r;
      }
      // "-d=x": a value attached to a switch.
      if (k + 1 < cluster.size() && cluster[k + 1] == '=') {
        r.err = BoolWithArgument(*o);
        return r;
      }
      if (!set(*o)) return r;
    }
  }

  // This point is reached only when no error or help request occurred, since both return early. A
  // bad variable value therefore never hides an option error or the help text.
  if (!debugGiven && debugEnv) {
    if (auto v = ParseBool(*debugEnv)) {
      r.args.DoDebug = *v;
    } else {
      // appOptions[2] is the debug entry, so the message names it by position in the table.
      r.err = Error(Format("invalid argument for flag `%s' (expected bool): %#v is not a truth value (use 1, t, "
                           "true, 0, f or false)",
                           WholeOption(appOptions[2]), *debugEnv));
    }
  }
  return r;
}

std::string HelpText(std::string_view progName, int width) {
  std::size_t longest = 0;
  for (const auto& g : groups)
    for (const auto& o : g.options) longest = std::max(longest, WholeOption(o).size());
  // "-v, --version" is the longest label at 13 bytes, so the column is 2+13+2 = 17.
  const std::size_t column = 2 + longest + 2;
  // At width 40 the descriptions get 23 bytes. At width 17 or less they get 1 byte, which puts
  // every word on its own line.
  const std::size_t avail = width > static_cast<int>(column) ? static_cast<std::size_t>(width) - column : 1;

  std::string out = "Usage:\n  ";
  out += progName;
  out += " [OPTIONS]\n";
  for (const auto& g : groups) {
    out += "\n";
    out += g.heading;
    out += ":\n";
    for (const auto& o : g.options) {
      std::string row = "  " + WholeOption(o);
      // Pads the label out to the description column. The column is two wider than the longest
      // label, so padding never cuts a label.
      row.resize(column, ' ');
      std::string desc(o.help);
      if (!o.env.empty()) desc += Format(" [$%v]", o.env);
      bool first = true;
      for (const auto& line : Wrap(desc, avail)) {
        // Continuation lines are indented to the column with spaces.
        if (!first) row.append(column, ' ');
        first = false;
        row += line;
        row += '\n';
      }
      out += row;
    }
  }
  return out;
}

std::string ProgramName(std::string_view argv0) {
  while (argv0.size() > 1 && argv0.back() == '/') argv0.remove_suffix(1);
  auto slash = argv0.find_last_of('/');
  if (slash != std::string_view::npos && argv0.size() > 1) argv0.remove_prefix(slash + 1);
  // Used when argv0 is empty or names only the root.
  if (argv0.empty() || argv0 == "/") return "tallowfen";
  return std::string(argv0);
}

int TerminalWidth() {
  winsize ws{};
  // Asks standard input for its window size. When that is not a terminal, or it reports zero
  // columns, the width is 80.
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace tf::cli
