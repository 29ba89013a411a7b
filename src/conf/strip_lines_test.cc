#include "conf/strip_lines.h"

#include <gtest/gtest.h>

namespace tf::conf {
namespace {

TEST(StringStripLines, NormalizesLines) {
  struct Case {
    const char* name;
    std::string_view in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty text", "", {}},
      {"blanks only", " \t\r\n  \n", {}},
      {"crlf, duplicates, blank and comment lines", "b\r\na\n\n  # comment\na\n", {"a", "b"}},
      // Raw lines sort before trimming: "  b" comes first, and no trimmed
      // line equals the one appended just before it.
      {"sorted before trimming", "a\n  b\nb", {"b", "a", "b"}},
      {"hash after text is kept whole", "ssh-rsa # mine\n#gone", {"ssh-rsa # mine"}},
      {"lone carriage return ends no line", "x\ry", {"x\ry"}},
      {"unicode blanks trimmed", "\u00a0ed25519\u3000\n\u2003rsa", {"ed25519", "rsa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StringStripLines(c.in), c.want);
  }
}

}  // namespace
}  // namespace tf::conf
