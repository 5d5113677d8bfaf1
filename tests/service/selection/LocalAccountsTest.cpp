/*
 * Holds ListLocalAccounts against ListLocalUsers, entry by entry in the same order, and against
 * the home folders in the system's password database. A prefix that fits no home folder must give
 * an empty list.
 */
#include <gtest/gtest.h>
#include <pwd.h>

#include <string>

#include "foundation/base/KestrelArray.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelPortSystem.h"
#include "service/selection/LocalAccounts.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

TEST(LocalAccounts, EveryListedUserWithItsNameAndHomeFolder) {
  // "/" takes in root's own home, so the list is not empty on any test machine.
  ScopedKestrelSetting everyone(homeFolderPrefixSetting, "/");
  KestrelStringArray users;
  ListLocalUsers(users);
  const std::vector<LocalAccount> accounts = ListLocalAccounts();
  // Asserted, not just expected: the loop indexes accounts by the count of users, and a shorter
  // vector would be read past its end.
  ASSERT_EQ(static_cast<int>(accounts.size()), users.Count());
  ASSERT_FALSE(accounts.empty());
  for (int i = 0; i < users.Count(); i++) {
    SCOPED_TRACE(users.Get(i).c_str());
    EXPECT_EQ(Str(accounts[i].name), Str(users.Get(i)));
    EXPECT_EQ(Str(accounts[i].displayName), Str(users.Get(i)));
    const struct passwd* pw = getpwnam(users.Get(i).c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(Str(accounts[i].homeFolder), pw->pw_dir);
  }

  ScopedKestrelSetting nobody(homeFolderPrefixSetting, "/no/such/prefix/");
  EXPECT_TRUE(ListLocalAccounts().empty());
}

}  // namespace
