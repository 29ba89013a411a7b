/*
 * Checks PathTemplate in its two stages. Compile accepts or rejects the form of each action and
 * reports the column. Render substitutes fields of a fixed sample user and refuses values that
 * would carry the path into another directory.
 */
#include "conf/path_template.h"

#include <gtest/gtest.h>

namespace tf::conf {
namespace {

// Positional fields: Username, Uid, Gid, Name, HomeDir.
UserRecord Alice() { return UserRecord{"alice", "1001", "1002", "Alice Liddell", "/home/alice"}; }

TEST(PathTemplate, RendersFieldReferences) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // Blanks such as tabs may appear on either side of the reference. Text without "{{" is copied
  // whole, even when it holds braces.
  const Case cases[] = {
      {"/etc/ssh/sshd_config.d/tallowfen_{{ .Username }}.conf", "/etc/ssh/sshd_config.d/tallowfen_alice.conf"},
      {"{{.Uid}}-{{.Gid}}", "1001-1002"},
      {"/x/{{\t.Name  }}", "/x/Alice Liddell"},
      {"{{ .HomeDir }}/.sshd.conf", "/home/alice/.sshd.conf"},
      {"no actions } }} {", "no actions } }} {"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tpl = PathTemplate::Compile("sshdcfg", c.text);
    ASSERT_TRUE(tpl) << tpl.error().Message();
    auto got = tpl->Render(Alice());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PathTemplate, MalformedActionsFailToCompileWithNameAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view position;
  };
  // Column = offset of the failing "{{" + 1. In the first case it sits at offset 19, and in "{{
  // .Uid }}{{" the unclosed second action starts at offset 10.
  const Case cases[] = {
      {"/etc/ssh/tallowfen_{{ .Username", "column 20"},
      {"{{ .Uid }}{{", "column 11"},
      {"{{}}", "column 1"},
      {"a{{   }}", "column 2"},
      {"{{ Username }}", "column 1"},
      {"{{ . }}", "column 1"},
      {"{{ .User name }}", "column 1"},
      {"{{ .Username | printf }}", "column 1"},
      {"{{ .9 }}", "column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tpl = PathTemplate::Compile("sshdcfg", c.text);
    ASSERT_FALSE(tpl);
    EXPECT_NE(tpl.error().Message().find("sshdcfg"), std::string::npos) << tpl.error().Message();
    EXPECT_NE(tpl.error().Message().find(c.position), std::string::npos) << tpl.error().Message();
  }
}

TEST(PathTemplate, UnknownFieldFailsOnlyAtRender) {
  struct Case {
    std::string_view text;
    std::string_view field;
  };
  // The lowercase "username" compiles but is unknown at render time, since field names match with
  // case.
  const Case cases[] = {{"/x/{{ .Shell }}", "Shell"}, {"/x/{{ .username }}", "username"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tpl = PathTemplate::Compile("sshdcfg", c.text);
    ASSERT_TRUE(tpl) << tpl.error().Message();
    auto got = tpl->Render(Alice());
    ASSERT_FALSE(got);
    const std::string& msg = got.error().Message();
    EXPECT_NE(msg.find("sshdcfg"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.field), std::string::npos) << msg;
  }
}

// The full name is user-editable, and none of the one-element fields may
// steer the rendered path into another directory.
TEST(PathTemplate, ValuesThatWouldMoveThePathAreRefused) {
  struct Case {
    std::string_view field;
    std::string value;
  };
  // The two-argument string constructor keeps the embedded NUL byte, which a C-string literal
  // would cut off.
  const Case cases[] = {
      {"Name", "../../../tmp/evil"}, {"Name", "a/b"},        {"Name", ".."},
      {"Name", "."},                 {"Name", {"a\0b", 3}},  {"Username", ".."},
      {"Uid", "1/2"},                {"Gid", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    UserRecord u = Alice();
    if (c.field == "Name") u.Name = c.value;
    if (c.field == "Username") u.Username = c.value;
    if (c.field == "Uid") u.Uid = c.value;
    if (c.field == "Gid") u.Gid = c.value;
    // Each case builds a template that uses only the field under test.
    auto tpl = PathTemplate::Compile("sshdcfg", "/etc/ssh/x_{{ ." + std::string(c.field) + " }}.conf");
    ASSERT_TRUE(tpl);
    auto got = tpl->Render(u);
    // On unexpected success the rendered path is printed.
    ASSERT_FALSE(got) << *got;
    const std::string& msg = got.error().Message();
    EXPECT_NE(msg.find("field " + std::string(c.field) + " cannot be used in a path"), std::string::npos) << msg;
  }

  // Only the fields the template uses are checked; a dotted name elsewhere
  // and a home directory with slashes are fine.
  UserRecord u = Alice();
  // Name is unsafe but the template does not use it.
  u.Name = "../x";
  // "a..b" holds dots but is neither "." nor "..", so it passes the check.
  u.Username = "a..b";
  auto tpl = PathTemplate::Compile("sshdcfg", "{{ .HomeDir }}/{{ .Username }}");
  ASSERT_TRUE(tpl);
  auto got = tpl->Render(u);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "/home/alice/a..b");
}

}  // namespace
}  // namespace tf::conf
