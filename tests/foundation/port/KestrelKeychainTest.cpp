/*
 * Checks the keychain, which keeps each item as a file in a private folder under the test root's
 * home. Items are set and read back through the public calls, then the folder is inspected for
 * modes, item count and leftovers. A missing item, a locked store and a bad interaction mode each
 * have their own error code and details. The lock is set and cleared within one test, around an
 * item stored beforehand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "foundation/port/KestrelKeychain.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TestRoot.h"

namespace fs = std::filesystem;

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// Looks at a link itself, not its target, and gives -1 for a missing path, which no real mode can
// equal.
int Mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class Keychain : public ::testing::Test {
 protected:
  TestRoot root_;
};

TEST_F(Keychain, ItemsRoundTripTheirExactBytes) {
  // The length of 16 is given because of the NUL at the second byte; without it the secret would
  // end after the a.
  const std::string secret("a\0b\xff\n=PROTECTED:", 16);
  EXPECT_EQ(Str(KeychainSetPassword("configEncryptionKey", CStr(std::string_view(secret)), saDisallow)), "");
  EXPECT_EQ(Str(KeychainGetPassword("configEncryptionKey")), secret);
  // Replacing an item.
  KeychainSetPassword("configEncryptionKey", CStr("new"), saAllow);
  EXPECT_EQ(Str(KeychainGetPassword("configEncryptionKey")), "new");
  KeychainSetPassword("empty", CStr(), 7);  // any mode but 0 and 1 allows interaction
  EXPECT_EQ(Str(KeychainGetPassword("empty")), "");

  const std::string folder = Str(GetKeychainFolder());
  EXPECT_EQ(folder, root_.Path() + "/home/tester/.config/kestreldisk/keychain/");
  EXPECT_EQ(Mode(folder), 0700);
  // The key was written twice and the empty item once, so two files must remain: a replacement
  // does not add one.
  int items = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(Mode(entry.path()), 0600) << entry.path();
    items++;
  }
  EXPECT_EQ(items, 2);  // no temporary files left
}

TEST_F(Keychain, MissingItemsAndOddAccountNames) {
  // A missing item throws, which sets it apart from an item stored with an empty value.
  KDException e = CatchKD([] { KeychainGetPassword("nothing"); });
  EXPECT_EQ(e.code, xSettingsDecryptionFailed);
  EXPECT_EQ(Str(e.errorDetails), "KeyChain Find Failed: -25300");

  // Every account name is one file inside the folder.
  const char* names[] = {"../escape", "a/b", "", ".", "..", "name with blanks", ".locked"};
  // All items are stored before any is read, so two names that shared a file would show up as a
  // wrong value.
  for (const char* name : names) KeychainSetPassword(name, CStr(name), saDisallow);
  for (const char* name : names) EXPECT_EQ(Str(KeychainGetPassword(name)), name) << name;
  // An item called .locked must not be taken for a lock on the store.
  EXPECT_FALSE(KeychainIsLocked());
  int items = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_.Path())) items += entry.is_regular_file();
  // Counted over the whole test root: one file for each of the 7 names and nothing besides.
  EXPECT_EQ(items, 7);
}

TEST_F(Keychain, LockedStoreAndInteractionModes) {
  KeychainSetPassword("item", CStr("before"), saDisallow);
  // While locked, the mode picks the error: without interaction the caller learns that a user is
  // needed, with it the store's own refusal comes through.
  KeychainSetLocked(true);
  EXPECT_TRUE(KeychainIsLocked());

  KDException e = CatchKD([] { KeychainSetPassword("item", CStr("x"), saDisallow); });
  EXPECT_EQ(e.code, xUserInteractionRequired);
  EXPECT_EQ(Str(e.errorDetails), "");
  e = CatchKD([] { KeychainSetPassword("item", CStr("x"), saAllow); });
  EXPECT_EQ(e.code, xSettingsEncryptionFailed);
  EXPECT_EQ(Str(e.errorDetails), "KeyChain Add Failed: -25315");
  e = CatchKD([] { KeychainGetPassword("item"); });
  EXPECT_EQ(e.code, xSettingsDecryptionFailed);
  EXPECT_EQ(Str(e.errorDetails), "KeyChain Find Failed: -25315");
  // The mode is checked before the lock, so a bad argument is reported as such even while the
  // store is locked.
  e = CatchKD([] { KeychainSetPassword("item", CStr("x"), saInvalid); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_EQ(Str(e.errorDetails), "allowUserInteraction != saInvalid");

  KeychainSetLocked(false);
  EXPECT_EQ(Str(KeychainGetPassword("item")), "before");  // nothing was changed while locked
}

}  // namespace
