#include "exemption/user_check.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "conf/test_support.h"

namespace tf::exemption {
namespace {

constexpr std::string_view kEd = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 me\n";
constexpr std::string_view kRsa = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB me\n";

class StampTest : public conf::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto me = LookupUserId(::getuid());
    ASSERT_TRUE(me && *me);
    name_ = (*me)->Username;
    cfg_ = conf::DefaultTallowfenConf();
    cfg_.AuthKeyFile = Path("keys");  // absolute: the same file for every user
    cfg_.ValidKeyTypes = std::vector<std::string>{"ed25519"};
  }
  ListedUser Check(const KeyFileStamps* known, Logger& log) {
    auto r = checkListedUser(name_, cfg_, log, UserDirectory::PerName(), known);
    EXPECT_FALSE(r.error) << r.error.Message();
    return std::move(*r.value);
  }
  std::string name_;
  conf::TallowfenConf cfg_;
};

// The second read of a run takes the verdict of an unchanged key file from
// the first; any change to the file makes it read again.
TEST_F(StampTest, UnchangedFileKeepsItsVerdictChangedFileIsReadAgain) {
  MemoryLogger quiet(false);
  conf::testing::WriteFileText(Path("keys"), std::string(kEd), 0644);
  ListedUser first = Check(nullptr, quiet);
  ASSERT_TRUE(first.ref->valid);
  ASSERT_TRUE(first.stamp);

  // A stamp that says "not valid" for the very same file wins: proof that the
  // file was not read again.
  KeyFileStamps known{{name_, *first.stamp}};
  known[name_].valid = false;
  EXPECT_FALSE(Check(&known, quiet).ref->valid);

  struct Change {
    const char* name;
    std::string_view content;
  };
  for (const Change& c : {Change{"same size, other key", kRsa.substr(0, kEd.size())},
                          Change{"other size", kRsa}}) {
    SCOPED_TRACE(c.name);
    conf::testing::WriteFileText(Path("keys.new"), std::string(c.content), 0644);
    ASSERT_EQ(::rename(Path("keys.new").c_str(), Path("keys").c_str()), 0);
    KeyFileStamps stale{{name_, *first.stamp}};
    ListedUser again = Check(&stale, quiet);
    EXPECT_FALSE(again.ref->valid);
    EXPECT_TRUE(again.stamp);
  }

  // With debug on every file is read, so that the log shows every key line.
  conf::testing::WriteFileText(Path("keys"), std::string(kEd), 0644);
  MemoryLogger loud(true);
  ListedUser fresh = Check(nullptr, loud);
  KeyFileStamps lying{{name_, *fresh.stamp}};
  lying[name_].valid = false;
  EXPECT_TRUE(Check(&lying, loud).ref->valid);
}

}  // namespace
}  // namespace tf::exemption
