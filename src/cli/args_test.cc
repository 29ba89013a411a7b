/*
 * Table-driven tests of the option parser, the help text and the program name. The ParseArgs cases
 * cover lines that parse, help requests, exact error messages and every accepted and rejected
 * spelling of the debug variable. They also cover the rule that the debug option hides the
 * variable. Help tests compare exact layouts at 80 and 40 columns, then sweep many widths checking
 * words, column and line length. Helpers print each argument vector in brackets for the traces and
 * pull the description words back out of rendered help.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"

namespace tf::cli {
namespace {

// Every rejected debug value's message starts with this text. The rest of the message is checked
// only for being present.
constexpr std::string_view kDebugBadValuePrefix = "invalid argument for flag `-d, --debug' (expected bool): ";

struct Want {
  bool version = false;
  bool detail = false;
  bool debug = false;
};

// Each field is reported by name, so a failure shows which switch differs.
void ExpectArgs(const Args& got, Want want) {
  EXPECT_EQ(got.Version, want.version) << "Version";
  EXPECT_EQ(got.DetailVersion, want.detail) << "DetailVersion";
  EXPECT_EQ(got.DoDebug, want.debug) << "DoDebug";
}

// Brackets show each argument's bounds: {"-d", "--"} prints as "[-d][--]", and an empty argument
// as "[]".
std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += "[" + a + "]";
  return s;
}

// With the variable unset, each of these lines must parse with no error and no help request.
TEST(ParseArgsTest, CommandLinesThatParse) {
  struct Case {
    std::vector<std::string> argv;
    Want want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"-v"}, {.version = true}},
      {{"--version"}, {.version = true}},
      {{"-V"}, {.detail = true}},
      {{"--detail"}, {.detail = true}},
      {{"-d"}, {.debug = true}},
      {{"--debug"}, {.debug = true}},
      {{"-dv"}, {.version = true, .debug = true}},
      {{"-vVd"}, {.version = true, .detail = true, .debug = true}},
      {{"-d", "-d"}, {.debug = true}},
      {{"-v", "--detail"}, {.version = true, .detail = true}},
      // Words that are not options are ignored wherever they stand.
      {{"foo"}, {}},
      {{"foo", "-v", "bar", "-d", "baz"}, {.version = true, .debug = true}},
      {{"-"}, {}},
      // "--" ends the options: what follows is never parsed, not even when
      // it would be an error.
      {{"--", "-v"}, {}},
      {{"-d", "--", "-v", "-x", "--debug=yes", "-h"}, {.debug = true}},
      {{"--", "--"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.argv));
    ParseOutcome r = ParseArgs(c.argv, std::nullopt);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_FALSE(r.help);
    ExpectArgs(r.args, c.want);
  }
}

TEST(ParseArgsTest, HelpStopsParsing) {
  // In every line help is requested before or at the first bad argument, so no error may be
  // reported.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--help"},
      {"-v", "-h"},
      {"-d", "--detail", "--help"},
      {"-vh"},
      {"foo", "-h"},
      // Nothing after the help option is looked at.
      {"-h", "-x"},
      {"-h", "--debug=yes"},
      {"-hx"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(Joined(argv));
    ParseOutcome r = ParseArgs(argv, std::nullopt);
    EXPECT_TRUE(r.help);
    EXPECT_FALSE(r.err) << r.err.Message();
  }

  // The environment is consulted only after a complete parse, so a bad
  // value cannot spoil the help text.
  ParseOutcome r = ParseArgs(std::vector<std::string>{"-h"}, "yes");
  // The variable's value "yes" is invalid, yet help must win because parsing returned before the
  // variable was read.
  EXPECT_TRUE(r.help);
  EXPECT_FALSE(r.err) << r.err.Message();
}

TEST(ParseArgsTest, ErrorMessages) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "unknown flag `x'"},
      {{"--x"}, "unknown flag `x'"},
      {{"--bogus"}, "unknown flag `bogus'"},
      {{"--bogus=1"}, "unknown flag `bogus'"},
      // Names are case-sensitive.
      {{"--Version"}, "unknown flag `Version'"},
      {{"-D"}, "unknown flag `D'"},
      // The first bad letter of a cluster is named.
      {{"-dvx"}, "unknown flag `x'"},
      {{"-dfoo"}, "unknown flag `f'"},
      // The first error ends parsing; later options are not looked at.
      {{"-x", "-h"}, "unknown flag `x'"},
      {{"-v", "-y", "-z"}, "unknown flag `y'"},
      {{"--debug=yes"}, "bool flag `-d, --debug' cannot have an argument"},
      {{"--debug=true"}, "bool flag `-d, --debug' cannot have an argument"},
      {{"--debug="}, "bool flag `-d, --debug' cannot have an argument"},
      {{"--version=1"}, "bool flag `-v, --version' cannot have an argument"},
      {{"--detail=0"}, "bool flag `-V, --detail' cannot have an argument"},
      {{"--help=x"}, "bool flag `-h, --help' cannot have an argument"},
      {{"-d=1"}, "bool flag `-d, --debug' cannot have an argument"},
  };
  // Messages are compared in full, so changing any flag-error wording must change these cases too.
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.argv));
    // A valid variable must not mask an option error.
    ParseOutcome r = ParseArgs(c.argv, "1");
    EXPECT_FALSE(r.help);
    EXPECT_EQ(r.err.Message(), c.message);
  }
}

TEST(ParseArgsTest, DebugVariable) {
  struct Case {
    std::optional<std::string> value;
    bool debug;
    bool valid;
  };
  // Each value is tried both alone and with other arguments. Invalid values must produce the
  // shared prefix whatever the argument vector.
  const Case cases[] = {
      {std::nullopt, false, true},
      {"", true, true},
      {"1", true, true},
      {"t", true, true},
      {"T", true, true},
      {"TRUE", true, true},
      {"true", true, true},
      {"True", true, true},
      {"0", false, true},
      {"f", false, true},
      {"F", false, true},
      {"FALSE", false, true},
      {"false", false, true},
      {"False", false, true},
      {"yes", false, false},
      {"no", false, false},
      {"on", false, false},
      {"tRUE", false, false},
      {"2", false, false},
      {" 1", false, false},
      {"1 ", false, false},
      {"true\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? Format("%#v", *c.value) : std::string("unset"));
    // The second vector shows that an unrelated switch and a plain word change nothing about the
    // debug outcome. Version is true only there.
    for (const std::vector<std::string>& argv : {std::vector<std::string>{}, {"-v", "foo"}}) {
      SCOPED_TRACE(Joined(argv));
      ParseOutcome r = ParseArgs(argv, c.value);
      EXPECT_FALSE(r.help);
      if (c.valid) {
        EXPECT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(r.args.DoDebug, c.debug);
        EXPECT_EQ(r.args.Version, !argv.empty());
      } else {
        ASSERT_TRUE(r.err);
        const std::string& m = r.err.Message();
        EXPECT_TRUE(m.starts_with(kDebugBadValuePrefix)) << m;
        EXPECT_GT(m.size(), kDebugBadValuePrefix.size()) << "the reason is missing: " << m;
      }
    }
  }
}

TEST(ParseArgsTest, DebugOptionWinsOverTheVariable) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> value;
  };
  // The variable is not even parsed when the option is given, so a value
  // that would be an error goes unnoticed.
  const Case cases[] = {
      {{"-d"}, "0"},   {{"-d"}, "false"}, {{"-d"}, "yes"}, {{"--debug"}, "garbage"},
      {{"-vd"}, "no"}, {{"--debug"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.argv) + " " + c.value.value_or("unset"));
    // The explicit -d must leave DoDebug true even when the variable says false or holds garbage.
    ParseOutcome r = ParseArgs(c.argv, c.value);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(r.args.DoDebug);
  }

  // After "--" a -d is no option, so the variable decides again.
  ParseOutcome r = ParseArgs(std::vector<std::string>{"--", "-d"}, "yes");
  // "yes" is not an accepted truth value, so the parse must end in the debug-variable error.
  EXPECT_TRUE(r.err.Message().starts_with(kDebugBadValuePrefix)) << r.err.Message();
}

// Every row has its description at column 17. The debug text breaks after "potentially": that
// first line is 61 bytes, and adding " sensitive" would make 71, past the 63 left after the column
// at width 80.
constexpr std::string_view kHelp80 =
    "Usage:\n"
    "  tallowfen [OPTIONS]\n"
    "\n"
    "Application Options:\n"
    "  -v, --version  Print the version and exit.\n"
    "  -V, --detail   Print detailed version info and exit.\n"
    "  -d, --debug    If specified, enable debug logging. This WILL log potentially\n"
    "                 sensitive information, so be careful. [$TALLOWFEN_DEBUG]\n"
    "\n"
    "Help Options:\n"
    "  -h, --help     Show this help message\n";

TEST(HelpTextTest, LayoutAtEightyColumns) {
  EXPECT_EQ(HelpText("tallowfen", 80), kHelp80);
  // The usage line shows the name it is given.
  const std::string other = HelpText("tf-login", 80);
  EXPECT_TRUE(other.starts_with("Usage:\n  tf-login [OPTIONS]\n\n")) << other;
}

// At width 40 only 23 bytes are left for descriptions, so every row but the help row wraps.
TEST(HelpTextTest, WrapsToANarrowTerminal) {
  EXPECT_EQ(HelpText("tallowfen", 40),
            "Usage:\n"
            "  tallowfen [OPTIONS]\n"
            "\n"
            "Application Options:\n"
            "  -v, --version  Print the version and\n"
            "                 exit.\n"
            "  -V, --detail   Print detailed version\n"
            "                 info and exit.\n"
            "  -d, --debug    If specified, enable\n"
            "                 debug logging. This\n"
            "                 WILL log potentially\n"
            "                 sensitive information,\n"
            "                 so be careful.\n"
            "                 [$TALLOWFEN_DEBUG]\n"
            "\n"
            "Help Options:\n"
            "  -h, --help     Show this help message\n");
}

// Splits text into lines without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The words of the option rows' descriptions, in order, however wrapped.
std::vector<std::string> DescriptionWords(const std::string& help) {
  std::vector<std::string> words;
  for (const auto& line : Lines(help)) {
    // Skips headings, blank lines and the usage line, keeping option rows and their continuation
    // lines.
    if (!line.starts_with("  ") || line.starts_with("  tallowfen")) continue;
    // Dropping the first 17 bytes removes the indentation and the option label. This relies on the
    // column being 17.
    std::istringstream in(line.substr(17));
    for (std::string w; in >> w;) words.push_back(w);
  }
  return words;
}

TEST(HelpTextTest, WrappingKeepsTheWordsAndTheColumn) {
  const std::vector<std::string> words = DescriptionWords(std::string(kHelp80));
  ASSERT_EQ(words.front(), "Print");
  ASSERT_EQ(words.back(), "message");
  // The longest word is 18 bytes, so lines can fit the width only from 17+18 = 35 columns up.
  // Below that the length check is skipped.
  const std::size_t longestWord = std::string_view("[$TALLOWFEN_DEBUG]").size();
  constexpr std::size_t column = 17;

  // The widths sit on either side of each boundary: the column (17, 18), the longest-word limit
  // (35, 36), and the 80-column layout (79, 81).
  for (int width : {1, 10, 17, 18, 20, 30, 35, 36, 40, 50, 60, 79, 81, 100, 200}) {
    SCOPED_TRACE(width);
    const std::string help = HelpText("tallowfen", width);
    EXPECT_EQ(DescriptionWords(help), words) << help;
    for (const auto& line : Lines(help)) {
      SCOPED_TRACE(line);
      if (static_cast<std::size_t>(width) >= column + longestWord) {
        EXPECT_LE(line.size(), std::size_t(width));
      }
      // A line starting with 17 spaces is a continuation line and must carry text exactly at the
      // column. An option row must have two blanks and then text there.
      if (line.starts_with(std::string(column, ' '))) {
        // A continuation line: indented to the description column exactly.
        EXPECT_NE(line[column], ' ');
      } else if (line.starts_with("  -")) {
        EXPECT_NE(line[column], ' ');
        EXPECT_EQ(line[column - 1], ' ');
        EXPECT_EQ(line[column - 2], ' ');
      }
    }
  }
  // Wide terminals leave every description on one line.
  EXPECT_EQ(Lines(HelpText("tallowfen", 200)).size(), Lines(std::string(kHelp80)).size() - 1);
}

TEST(ProgramNameTest, LastElementOfTheStartPath) {
  struct Case {
    std::string_view argv0;
    std::string_view name;
  };
  // Trailing slashes are stripped before the last element is taken, and an empty argv0 falls back
  // to the default name.
  const Case cases[] = {
      {"tallowfen", "tallowfen"},
      {"/usr/sbin/tallowfen", "tallowfen"},
      {"./bin/tf-login", "tf-login"},
      {"bin/tallowfen/", "tallowfen"},
      {"", "tallowfen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(ProgramName(c.argv0), c.name);
  }
}

TEST(ArgsFormatTest, DetailedFormNamesEveryField) {
  Args a;
  a.DoDebug = true;
  // The detailed form must name the record, each of its fields and both truth values.
  const std::string s = Format("%#v", a);
  for (std::string_view field : {"Args", "Version", "DetailVersion", "DoDebug", "true", "false"}) {
    SCOPED_TRACE(field);
    EXPECT_NE(s.find(field), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace tf::cli
