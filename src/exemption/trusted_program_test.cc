#include "exemption/trusted_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "conf/test_support.h"

namespace tf::exemption {
namespace {

class TrustedProgramTest : public conf::testing::TempDirTest {};

// What another user could change decides what root runs; each row makes one
// part of the path changeable.
TEST_F(TrustedProgramTest, RefusesWhatOthersCanChange) {
  struct Case {
    const char* name;
    mode_t dirMode;
    mode_t fileMode;
    bool link;  // run through a symbolic link beside the program
    const char* error;  // part of the expected error; nullptr: trusted
    int dirOwner = -1;  // chown the directory to this uid (needs root); -1: ours
  };
  const Case cases[] = {
      {"only the owner can write", 0755, 0755, false, nullptr},
      {"through a symbolic link", 0755, 0755, true, nullptr},
      {"program writable by others", 0755, 0757, false, "is writable by group or others"},
      {"program writable by its group", 0755, 0775, false, "is writable by group or others"},
      {"directory writable by others", 0777, 0755, false, "/bin is writable by group or others"},
      {"root's directory with the sticky bit", 01777, 0755, false, nullptr, 0},
      {"another user's directory with the sticky bit", 01777, 0755, false, "is owned by uid 65534", 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dirOwner >= 0 && ::geteuid() != 0) continue;  // only root can give a directory away
    const std::string dir = Path("bin");
    ASSERT_EQ(::system(("rm -rf '" + dir + "'").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string prog = dir + "/getkeys";
    conf::testing::WriteFileText(prog, "#!/bin/sh\n", 0700);
    ASSERT_EQ(::chmod(prog.c_str(), c.fileMode), 0);
    if (c.dirOwner >= 0) {
      ASSERT_EQ(::chown(dir.c_str(), static_cast<uid_t>(c.dirOwner), 0), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    std::string run = prog;
    if (c.link) {
      run = Path("link");
      ::unlink(run.c_str());
      ASSERT_EQ(::symlink(prog.c_str(), run.c_str()), 0);
    }
    auto got = TrustedProgram(run);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, prog);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    }
    ::chmod(dir.c_str(), 0700);
  }
}

TEST_F(TrustedProgramTest, MissingOrNotAFile) {
  EXPECT_FALSE(TrustedProgram(Path("missing")));
  auto dir = TrustedProgram(Path(""));
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().Message().find("not a regular file"), std::string::npos) << dir.error().Message();
}

}  // namespace
}  // namespace tf::exemption
