// The key file of a format 2.0 online disk: the object "0.key" at the top of the disk,
// which holds the disk's current key, its older keys and two switches (new files
// encrypted, file names encrypted), encrypted under the disk password so that the
// password unlocks the keys and a password change rewrites only this object
// (docs/online-disk.md, "The key file").
//
// AdvKeyFile is a plain record (one thread at a time). KeyFileContext reads, writes and
// applies it for one disk on the calling thread; it holds references to the disk's parts
// and lives no longer than one call of the disk.
#pragma once

#include <memory>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/base/KestrelSetting.h"
#include "net/http/KestrelHTTP.h"

class ActiveOperationList;
class BaseStorageRequest;
class KeyManager;

// The object's name, relative to the disk's storage request.
constexpr const char* kKeyFileName = "0.key";
// The most bytes a key file may have; a longer one is refused ("xXMLParseFailed").
extern KestrelSetting keyFileSizeLimitSetting;

// 32 random bytes in standard Base64 (44 characters); "xRandomKeyGenerationFailed" when
// the generator fails 100 times in a row.
CStr GenerateRandomKey();

class AdvKeyFile {
 public:
  AdvKeyFile() = default;
  virtual ~AdvKeyFile() = default;
  AdvKeyFile(const AdvKeyFile&) = delete;
  AdvKeyFile& operator=(const AdvKeyFile&) = delete;

  // A record for a new disk: a random current key, new files encrypted, the given
  // name switch, and the legacy keys (never the account's secret key, nor empty keys)
  // as older keys.
  static std::unique_ptr<AdvKeyFile> CreateNew(const char* secretKey, const KestrelStringArray* legacyKeys,
                                               bool encryptFileNames);

  // The exact text stored: no declaration, no white space, empty keys left out, a key
  // that is not UTF-8 as "BASE64:" and its standard Base64.
  CStr ToXML() const;
  // The same without the keys equal to leaveOut (the secret key kept out of plain text).
  CStr ToXML(const char* leaveOut) const;
  // Reads a key file's text into the record: missing elements keep the record's values;
  // the keys found are appended. "xXMLParseFailed" "Invalid key file: %s" when it does
  // not parse.
  void FromXML(const char* text);

  // Exact comparison with every older key.
  bool ContainsDecryptionKey(const char* key) const;
  // A new random current key (different from every known key); the old one joins the
  // older keys when it is not empty and not there yet.
  void RotateKey();

  CStr encryptionKey;
  bool encryptNewFiles = true;
  bool encryptFileNames = false;
  KestrelStringArray decryptionKeys;
};

class KeyFileContext {
 public:
  // secretKey: the storage account's; operations: where the transfers show (null: none);
  // storage: the disk's request; metadataPrefix: its header prefix; keys: the disk's.
  KeyFileContext(const CStr& secretKey, ActiveOperationList* operations, BaseStorageRequest& storage,
                 const char* metadataPrefix, KeyManager& keys);

  // The disk's key file read with the password; null when the disk has none. A file
  // encrypted under another password: "xIncorrectBucketPassword" "The online disk
  // password is incorrect". A key file stored without a password reads with any.
  std::unique_ptr<AdvKeyFile> ReadKeyFile(const char* password);
  // Stores the record under the password: encrypted (and encryptNewFiles set) with a
  // password; in plain text without one (encryptNewFiles cleared, the secret key left
  // out of the text).
  void WriteKeyFile(AdvKeyFile& keyFile, const char* password);
  // Loads the disk's key manager from the record; without encryptNewFiles the current
  // key only decrypts (it joins the record's older keys) and new files stay plain.
  void ApplyKeyFile(AdvKeyFile& keyFile);
  // Reads and applies the key file; a disk without one leaves the key manager as it is.
  void LoadKeyFile(const char* password);
  // Rewrites the key file under the new password (creating it when the disk has none)
  // and applies it. Legacy keys the file lacks are added. File-name encryption is only
  // set for a new key file of a disk whose root object "0.dir" does not exist yet.
  void ChangeKeyFilePassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                             const KestrelStringArray* legacyKeys);

 private:
  const CStr secretKey_;
  ActiveOperationList* const operations_;
  BaseStorageRequest& storage_;
  const CStr metadataPrefix_;
  KeyManager& keys_;
};

// Transfer callbacks over texts. AppendToTextCallback appends a download's bytes to the
// KeyFileText given as user data, refusing to grow it past its limit.
// TakeFromTextCallback hands an upload the bytes from the front of the CStr given as
// user data, removing them; it always answers true.
struct KeyFileText {
  CStr text;
  int64_t limit = 0;
};
void AppendToTextCallback(const char* data, int length, HTTPDataReceivedContext& context);
bool TakeFromTextCallback(char* buffer, int* count, int maximum, void* text);
