// The keychain: generic-password items of the service "KestrelDisk", one per account
// name (a settings key such as "configEncryptionKey"). This platform has no keychain, so
// the store is a 0700 folder holding one 0600 file per item, answering with the
// keychain's status codes, with a "locked" switch that stands in for a locked keychain.
// The folder is the per-user preferences folder's "keychain/" (the per-machine one when
// the user has none). The file layout is in docs/keychain-store.md.
// Any thread may call these; each write replaces an item file whole.
#pragma once

#include "foundation/base/CStr.h"

// How far the keychain may involve the user when storing an item.
enum KeychainInteraction : int {
  saInvalid = 0,   // refused: a caller that did not decide
  saDisallow = 1,  // no user interaction: a locked keychain fails with "xUserInteractionRequired"
  saAllow = 2,     // the keychain may ask the user (any value but 0 and 1 means this)
};

// Status codes of the keychain.
constexpr int kKeychainOK = 0;
constexpr int kKeychainIOError = -36;
constexpr int kKeychainItemNotFound = -25300;
constexpr int kKeychainInteractionNotAllowed = -25315;

constexpr char kKeychainServiceName[] = "KestrelDisk";

// The secret stored for the account, byte for byte. A missing or unreadable item, or a
// locked store, throws "xSettingsDecryptionFailed" "KeyChain Find Failed: %d" with the
// status.
CStr KeychainGetPassword(const char* account);

// Stores the password (its exact bytes) for the account, adding the item or replacing
// it, and answers the empty text (callers append it to "PROTECTED:"). Throws
// "xAssertFailed" "allowUserInteraction != saInvalid" for saInvalid;
// "xUserInteractionRequired" when the store is locked and interaction is saDisallow;
// "xSettingsEncryptionFailed" "KeyChain Add Failed: %d" when the item cannot be stored.
CStr KeychainSetPassword(const char* account, const CStr& password, int interaction);

// The store's status words: locked or not (a file ".locked" in the folder).
void KeychainSetLocked(bool locked);
bool KeychainIsLocked();

// The store's folder, ending in '/'; created (0700) when missing.
CStr GetKeychainFolder();
