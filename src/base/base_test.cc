/*
 * Checks that Format renders an integer and a truth value in plain form.
 */
#include <gtest/gtest.h>

#include "base/format.h"

TEST(Format, Plain) { EXPECT_EQ(tf::Format("a %v b %v", 1, true), "a 1 b true"); }
