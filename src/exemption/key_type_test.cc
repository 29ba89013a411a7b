/*
 * Tests hasAllowedKeyType against a table of key texts. A MemoryLogger checks which messages it
 * writes and in what order, and that a logger built with false gets none of them.
 */
#include "exemption/key_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/logger.h"

namespace tf::exemption {
namespace {

const std::vector<std::string> kEd25519{"ed25519"};

TEST(KeyType, AnswerPerKeyText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> allowed;
    bool want;
  };
  // Each case isolates one rule: blank and comment lines are skipped; surrounding blanks, tabs and
  // CRLF do not matter, but case does; only the first field is compared; and the prefix is removed
  // once.
  const Case cases[] = {
      {"empty text", "", kEd25519, false},
      {"blank and comment lines only", "\n   \n# ssh-ed25519 AAAAC3 c\n\t#x\r\n", kEd25519, false},
      {"prefixed type with data and comment", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 alice@host\n", kEd25519, true},
      {"type without prefix", "ed25519 AAAAC3NzaC1lZDI1NTE5\n", kEd25519, true},
      {"tab between fields", "ssh-ed25519\tAAAAC3NzaC1lZDI1NTE5\n", kEd25519, true},
      {"surrounding blanks and CRLF", "  ssh-ed25519 AAAA c  \r\n", kEd25519, true},
      {"capitals", "SSH-ED25519 AAAA c\nssh-ED25519 AAAA c\n", kEd25519, false},
      {"options field first", "command=\"/bin/true\",no-pty ssh-ed25519 AAAA c\n", kEd25519, false},
      {"options that mention the type", "ssh-ed25519,x ssh-ed25519 AAAA\n", kEd25519, false},
      {"prefix removed once only", "ssh-ssh-ed25519 AAAA\n", kEd25519, false},
      {"type not allowed", "ssh-rsa AAAAB3 c\necdsa-sha2-nistp256 AAAAE2 c\n", kEd25519, false},
      {"empty allowed list", "ssh-ed25519 AAAA c\n", {}, false},
      {"one of several lines", "ssh-rsa AAAAB3 c\n# note\nssh-ed25519 AAAA c\n", kEd25519, true},
      {"second allowed type", "ssh-rsa AAAAB3 c\n", {"ed25519", "rsa"}, true},
      {"only the first field counts", "ssh-rsa ssh-ed25519 ed25519\n", kEd25519, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLogger log;
    EXPECT_EQ(hasAllowedKeyType(c.text, c.allowed, log, std::nullopt), c.want) << log.Dump();
    // The closing summary line is logged whatever the answer, and it carries the answer.
    EXPECT_TRUE(log.Has(Level::Debug, Format("ExemptionList.AddUser: Found allowed key type: %v", c.want)))
        << log.Dump();
  }
}

// Lines are examined in sorted order and the test stops at the first match,
// so what gets logged shows both.
TEST(KeyType, LinesAreCheckedSortedUntilTheFirstMatch) {
  // Sorted, the lines run ecdsa-sha2-nistp256, ssh-ed25519, ssh-rsa. So ecdsa is checked and
  // rejected, ed25519 matches, and ssh-rsa is never looked at even though it is allowed, so no
  // message names it.
  const std::string text = "ssh-rsa AAAAB3 r\nssh-ed25519 AAAA e\necdsa-sha2-nistp256 AAAAE2 n\n";
  const std::vector<std::string> allowed{"rsa", "ed25519"};

  struct Case {
    const char* name;
    std::optional<std::string_view> listedUser;
    std::vector<std::string> want;
  };
  // The same text runs under both message sets. The listed user only changes the wording and adds
  // the name; it does not change which lines are checked.
  const Case cases[] = {
      {"invoking user",
       std::nullopt,
       {"ExemptionList.AddUser: Checking for key type on key 'ecdsa-sha2-nistp256'",
        "ExemptionList.AddUser: Key type 'ecdsa-sha2-nistp256' resolved to type 'ecdsa-sha2-nistp256'.",
        "ExemptionList.AddUser: Checking for key type on key 'ssh-ed25519'",
        "ExemptionList.AddUser: Key type 'ssh-ed25519' resolved to type 'ed25519'.",
        "ExemptionList.AddUser: Found match for key type 'ed25519'.",
        "ExemptionList.AddUser: Found allowed key type: true"}},
      {"listed user",
       "bob",
       {"ExemptionList.Read: Checking user 'bob' for key type on key 'ecdsa-sha2-nistp256'",
        "ExemptionList.Read: Key type 'ecdsa-sha2-nistp256' for user 'bob' resolved to type 'ecdsa-sha2-nistp256'.",
        "ExemptionList.Read: Checking user 'bob' for key type on key 'ssh-ed25519'",
        "ExemptionList.Read: Key type 'ssh-ed25519' for user 'bob' resolved to type 'ed25519'.",
        "ExemptionList.Read: Found match for user 'bob' key type 'ed25519'.",
        "ExemptionList.Read: Found allowed key type for user 'bob': true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryLogger log;
    EXPECT_TRUE(hasAllowedKeyType(text, allowed, log, c.listedUser));
    std::vector<std::string> got;
    // Every entry must be Debug, and the whole list must equal want exactly, so an extra, missing
    // or reordered message fails.
    for (const auto& e : log.Entries()) {
      EXPECT_EQ(e.level, Level::Debug) << e.message;
      got.push_back(e.message);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(KeyType, NothingIsLoggedBelowDebugAndDebugOffStaysSilent) {
  // Built with false, the logger must end with no entries at all. This holds both for a match
  // under the listed-user messages and for a miss under the invoking user's.
  MemoryLogger log(false);
  EXPECT_TRUE(hasAllowedKeyType("ssh-ed25519 AAAA\n", kEd25519, log, "bob"));
  EXPECT_FALSE(hasAllowedKeyType("ssh-rsa AAAA\n", kEd25519, log, std::nullopt));
  EXPECT_TRUE(log.Entries().empty()) << log.Dump();
}

}  // namespace
}  // namespace tf::exemption
