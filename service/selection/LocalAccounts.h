// The computer's people as the selection tree lists them under "Other Users": every
// account whose home folder lies under the home-folder prefix setting and exists
// (ListLocalUsers), with the name the tree shows and its home folder.
//
// Threads: any.
#pragma once

#include <vector>

#include "foundation/base/CStr.h"

struct LocalAccount {
  CStr name;         // the login name
  CStr displayName;  // GetUserDisplayName: the login name itself here
  CStr homeFolder;   // from the user database
};

// In the order of the user database.
std::vector<LocalAccount> ListLocalAccounts();
