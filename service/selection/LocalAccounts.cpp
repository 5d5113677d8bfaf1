/*
 * Builds the account records by fetching the login names first and then looking up the display
 * name and home folder for each one.
 */
#include "service/selection/LocalAccounts.h"

#include "foundation/base/KestrelArray.h"
#include "foundation/port/KestrelPortSystem.h"

std::vector<LocalAccount> ListLocalAccounts() {
  KestrelStringArray users;
  ListLocalUsers(users);
  std::vector<LocalAccount> accounts;
  accounts.reserve(users.Count());
  for (int i = 0; i < users.Count(); i++) {
    const CStr& name = users.Get(i);
    accounts.push_back({name, GetUserDisplayName(name.c_str()), GetUserHomeFolder(name.c_str())});
  }
  return accounts;
}
