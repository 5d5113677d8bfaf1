// The rules of the credential dialogs and the missing-disk dialog, without windows: what
// each check sends to the service and when the edited copy of the configuration is
// stored. Every check works on its own copy from "mgr.GetActiveConfiguration"; a failed
// call is passed on (the dialog shows it and stays open) and nothing counts as stored
// unless the service took it. User-interface thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "foundation/base/CStr.h"
#include "service/surface/IKDManager.h"

class BucketConfig;
class FoundBucketInfo;
class GlobalConfig;
class KDManagerProxy;

// "Incorrect online disk password": the password is checked against the disk before it
// is stored.
class BucketPasswordCheck {
 public:
  // "xInvalidSettingsData" when the configuration holds no disk of that id.
  BucketPasswordCheck(KDManagerProxy& manager, int bucketID);
  ~BucketPasswordCheck();

  const CStr& DisplayName() const { return displayName_; }
  // False: the service says the password is wrong (nothing was sent but the check).
  // True: the password was stored ("mgr.SetConfig", then "mgr.SaveConfig" with 2).
  bool Verify(const CStr& password);

 private:
  KDManagerProxy& manager_;
  std::unique_ptr<GlobalConfig> config_;  // null once sent
  BucketConfig* bucket_;                  // inside config_
  CStr displayName_;
  int bucketID_;
};

// "Secret Key Error": the new secret key is checked with the disk's access key
// ("mgr.CheckAmazonS3Credentials") and stored only when the storage accepts the pair.
class SecretKeyCheck {
 public:
  // "xInvalidSettingsData" when the configuration holds no disk of that id.
  SecretKeyCheck(KDManagerProxy& manager, int bucketID);
  ~SecretKeyCheck();

  const CStr& AccessKey() const { return accessKey_; }
  // The key is trimmed at both ends. False: refused (or empty); true: stored.
  bool Verify(const CStr& secretKey);

 private:
  KDManagerProxy& manager_;
  std::unique_ptr<GlobalConfig> config_;  // null once sent
  BucketConfig* bucket_;                  // inside config_
  CStr accessKey_;
  int bucketID_;
};

// "Enter your new password": the account's new password, stored at once.
class PasswordChange {
 public:
  explicit PasswordChange(KDManagerProxy& manager) : manager_(manager) {}
  // The password is trimmed at both ends; an empty one is refused (false, nothing sent).
  bool Store(const CStr& password);

 private:
  KDManagerProxy& manager_;
};

// "Incorrect username/password": the login is checked at the account web service before
// it is stored.
class UserAccountCheck {
 public:
  enum Result { kMissing, kRefused, kStored };
  // Logs in; answers the ticket ("" when refused, with the reason in failure).
  using Login =
      std::function<CStr(const CStr& domain, const CStr& user, const CStr& password, bool& subAccount, CStr& failure)>;

  UserAccountCheck(KDManagerProxy& manager, Login login);
  ~UserAccountCheck();

  // Both are trimmed at both ends; kMissing when either is then empty.
  Result Verify(const CStr& email, const CStr& password);
  const CStr& Failure() const { return failure_; }

 private:
  KDManagerProxy& manager_;
  Login login_;
  std::unique_ptr<GlobalConfig> config_;
  CStr failure_;
};

// The missing online disk: the configured disk it stands for (the last of that name, or
// the one whose id the caller knows) and the account's disks not yet configured.
class MissingDiskModel {
 public:
  // knownID: the disk the failure named (0: none); used when it carries that name.
  MissingDiskModel(KDManagerProxy& manager, const CStr& missingName, int knownID);
  ~MissingDiskModel();

  // Null when no configured disk has that name.
  const BucketConfig* Missing() const { return missing_; }
  int MissingID() const;
  CStr MissingDisplayName() const;
  // "mgr.GetBucketList" less every configured disk's name; passed on on failure.
  void FetchCandidates();
  const std::vector<FoundBucketInfo*>& Candidates() const { return candidates_; }

 private:
  KDManagerProxy& manager_;
  std::unique_ptr<GlobalConfig> config_;
  const BucketConfig* missing_ = nullptr;
  FoundBucketListPtr list_;
  std::vector<FoundBucketInfo*> candidates_;  // entries of list_
};

// The text trimmed of blanks (spaces, tabs, line ends) at both ends.
CStr TrimmedText(const CStr& text);
