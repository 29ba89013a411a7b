/*
 * Tests three things: the %v and %#v placeholders of Format, how ErrorList collects errors, and
 * how Error values compare. The placeholder cases cover plain values, containers, a record type
 * with its own FormatValue, an escaped percent sign and a missing argument.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tf {
namespace {

struct Rec {
  std::string a;
  int b;
};
// Format finds this overload for Rec. Plain %v prints the raw field values as "{q\"\n 7}". %#v
// prints the type name, the field names and the string quoted with escapes.
void FormatValue(std::string& out, const Rec& r, bool detailed) {
  RecordWriter(out, "Rec", detailed).Field("a", r.a).Field("b", r.b);
}

// A placeholder with no argument left prints "%!v(MISSING)". A call with no arguments at all
// returns the text unchanged, placeholders included.
TEST(Format, Placeholders) {
  std::vector<std::string> v{"x", "y"};
  std::map<std::string, int> m{{"k", 1}};
  Rec r{"q\"\n", 7};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("n=%v t=%v f=%v s=%s", 42, true, false, std::string("txt")), "n=42 t=true f=false s=txt"},
      {Format("%v", Error("boom")), "boom"},
      {Format("%v|%#v", v, v), "[x y]|[\"x\", \"y\"]"},
      {Format("%v|%#v", m, m), "map[k:1]|{\"k\": 1}"},
      {Format("%v|%#v", r, r), "{q\"\n 7}|Rec{a: \"q\\\"\\n\", b: 7}"},
      {Format("100%% %v", 1), "100% 1"},
      {Format("%v %v", 1), "1 %!v(MISSING)"},
      {Format("no args %v %#v"), "no args %v %#v"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Add skips empty errors and keeps duplicates, so two of the four Adds count. Message joins the
// members with newlines. AsError of an empty list is an empty error.
TEST(ErrorList, JoinsMembersInOrder) {
  ErrorList l;
  l.Add(Error());
  EXPECT_TRUE(l.Empty());
  EXPECT_FALSE(l.AsError());
  l.Add(Error("exit status 3"));
  l.Add(Error());
  l.Add(Error("exit status 3"));
  EXPECT_EQ(l.Size(), 2u);
  EXPECT_EQ(l.Message(), "exit status 3\nexit status 3");
  EXPECT_EQ(l.AsError().Message(), "exit status 3\nexit status 3");
}

// Is compares identity, not text. A copy matches its sentinel, but a new Error with the same text
// does not. Two empty errors match each other.
TEST(Error, SentinelsCompareByIdentity) {
  const Error sentinel("unable to find user object");
  Error copy = sentinel;
  EXPECT_TRUE(copy.Is(sentinel));
  EXPECT_FALSE(Error("unable to find user object").Is(sentinel));
  EXPECT_TRUE(Error().Is(Error()));
}

}  // namespace
}  // namespace tf
