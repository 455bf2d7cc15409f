/*
 * Checks that BuildPath joins a nullptr-terminated list of parts with one '/' between each pair
 * and leaves the parts as given, so doubled slashes and empty parts pass straight through.
 */
#include <gtest/gtest.h>

#include "BuildPath.h"

namespace {

TEST(BuildPath, JoinsWithOneSeparatorAndNormalisesNothing)
{
    EXPECT_EQ(BuildPath("a", nullptr), "a");
    EXPECT_EQ(BuildPath("a", "b", nullptr), "a/b");
    EXPECT_EQ(BuildPath("/home/u", ".halvorn", "updater", "40F5849A", ".settings", nullptr),
              "/home/u/.halvorn/updater/40F5849A/.settings");
    EXPECT_EQ(BuildPath("a/", "b", nullptr), "a//b");
    EXPECT_EQ(BuildPath("a", "/b", nullptr), "a//b");
    EXPECT_EQ(BuildPath("a", "", nullptr), "a/");
    EXPECT_EQ(BuildPath("", "b", nullptr), "/b");
}

}  // namespace
