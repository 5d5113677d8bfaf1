/*
 * Checks credentials typed by the user and writes accepted ones into a copy of the service's
 * configuration, which is then sent back and saved. A refused try keeps the copy for the next one,
 * while sending gives it away, so the Verify methods fetch a new copy when theirs is null.
 * Pointers to a disk lead into that copy and must be dropped or looked up again along with it.
 * PasswordChange stores without checking the login, and MissingDiskModel only reads, to find the
 * missing disk and the possible replacements.
 */
#include "monitor/credentials/CredentialChecks.h"

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "link/manager/KDManagerProxy.h"
#include "net/services/FoundBucketInfo.h"

namespace {

constexpr int kSaveWithInteraction = 2;

// Turns a null answer into an exception, so callers can use the result untested. MissingDiskModel
// asks the manager directly because it accepts having no configuration.
std::unique_ptr<GlobalConfig> ActiveConfiguration(KDManagerProxy& manager) {
  std::unique_ptr<GlobalConfig> config = manager.GetActiveConfiguration();
  if (!config) KD_THROW(xInvalidSettingsData, "The service has no configuration");
  return config;
}

// The pointer belongs to the configuration and is valid only as long as that copy.
BucketConfig* RequireBucket(GlobalConfig& config, int bucketID) {
  BucketConfig* bucket = config.FindBucket(bucketID);
  if (!bucket) KD_THROW(xInvalidSettingsData, "No online disk with id %d in the configuration", bucketID);
  return bucket;
}

// Sends the copy and saves it; the copy is given away either way.
void Store(KDManagerProxy& manager, std::unique_ptr<GlobalConfig>& config) {
  // Taken by reference so that the caller's own pointer is emptied. If the save then throws, a
  // later Verify sees null and starts from a new copy.
  manager.SetConfig(std::move(config));
  manager.SaveConfigAllowing(kSaveWithInteraction);
}

}  // namespace

// Blanks inside the text stay: " ab c\t\n" becomes "ab c", and a text of blanks alone becomes
// empty, which callers treat as missing.
CStr TrimmedText(const CStr& text) {
  std::string_view view = text.View();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!view.empty() && blank(view.front())) view.remove_prefix(1);
  while (!view.empty() && blank(view.back())) view.remove_suffix(1);
  CStr out;
  out.Append(view.data(), view.size());
  return out;
}

// ---- BucketPasswordCheck

BucketPasswordCheck::BucketPasswordCheck(KDManagerProxy& manager, int bucketID)
    : manager_(manager),
      config_(ActiveConfiguration(manager)),
      bucket_(RequireBucket(*config_, bucketID)),
      displayName_(bucket_->GetDisplayName()),
      bucketID_(bucketID) {}

// Defined here because the header only declares GlobalConfig, and deleting it through unique_ptr
// needs the full type.
BucketPasswordCheck::~BucketPasswordCheck() = default;

// The password is used exactly as typed, unlike in the other checks: "abc " is checked and stored
// with its trailing space.
bool BucketPasswordCheck::Verify(const CStr& password) {
  if (!config_) {  // a copy sent by a try whose save failed: a new one
    config_ = ActiveConfiguration(manager_);
    bucket_ = RequireBucket(*config_, bucketID_);
  }
  if (!manager_.CheckBucketPassword(*bucket_, password.c_str())) return false;
  bucket_->encryptionKey.Set(password);
  // Cleared before Store, which gives away the configuration this points into; a throw there must
  // not leave it dangling.
  bucket_ = nullptr;
  Store(manager_, config_);
  return true;
}

// ---- SecretKeyCheck

SecretKeyCheck::SecretKeyCheck(KDManagerProxy& manager, int bucketID)
    : manager_(manager),
      config_(ActiveConfiguration(manager)),
      bucket_(RequireBucket(*config_, bucketID)),
      accessKey_(bucket_->accessKey.value),
      bucketID_(bucketID) {}

SecretKeyCheck::~SecretKeyCheck() = default;

bool SecretKeyCheck::Verify(const CStr& secretKey) {
  const CStr key = TrimmedText(secretKey);
  if (key.IsEmpty()) return false;
  if (!config_) {  // a copy sent by a try whose save failed: a new one
    config_ = ActiveConfiguration(manager_);
    bucket_ = RequireBucket(*config_, bucketID_);
  }
  if (!manager_.CheckAmazonS3Credentials(accessKey_.c_str(), key.c_str())) return false;
  // When the configuration has an account entry for this access key, the secret goes there and the
  // disk's own field is left alone; otherwise the disk holds it.
  if (ConfigAmazonAccount* account = config_->FindAccount(accessKey_.c_str()))
    account->secretKey.Set(key);
  else
    bucket_->secretKey.Set(key);
  bucket_ = nullptr;
  Store(manager_, config_);
  return true;
}

// ---- PasswordChange

bool PasswordChange::Store(const CStr& password) {
  const CStr trimmed = TrimmedText(password);
  if (trimmed.IsEmpty()) return false;
  // A local copy for each call, so a failed save leaves nothing to renew. The "::" below is needed
  // because this method hides the free function of the same name.
  std::unique_ptr<GlobalConfig> config = ActiveConfiguration(manager_);
  config->loginAccount.password.Set(trimmed);
  ::Store(manager_, config);
  return true;
}

// ---- UserAccountCheck

UserAccountCheck::UserAccountCheck(KDManagerProxy& manager, Login login)
    : manager_(manager), login_(std::move(login)), config_(ActiveConfiguration(manager)) {}

UserAccountCheck::~UserAccountCheck() = default;

UserAccountCheck::Result UserAccountCheck::Verify(const CStr& email, const CStr& password) {
  const CStr user = TrimmedText(email);
  const CStr secret = TrimmedText(password);
  // Cleared before the first return, so kMissing never comes with the reason of an earlier
  // refusal.
  failure_.Clear();
  if (user.IsEmpty() || secret.IsEmpty()) return kMissing;
  bool subAccount = false;
  // The ticket is only tested for being empty and then dropped; the call also fills in subAccount
  // and, on refusal, failure_.
  const CStr ticket = login_(CStr(), user, secret, subAccount, failure_);
  if (ticket.IsEmpty()) return kRefused;
  if (!config_) config_ = ActiveConfiguration(manager_);
  config_->loginAccount.userName.Set(user);
  config_->loginAccount.password.Set(secret);
  config_->loginAccount.domain.Set("");
  if (config_->subAccountFlag.value != subAccount) config_->subAccountFlag.Set(subAccount);
  Store(manager_, config_);
  return kStored;
}

// ---- MissingDiskModel

MissingDiskModel::MissingDiskModel(KDManagerProxy& manager, const CStr& missingName, int knownID)
    : manager_(manager), config_(manager.GetActiveConfiguration()) {
  if (!config_) return;
  // The id counts only if its disk also has the missing name. With disks 3 and 7 both named
  // "data", in that order, knownID 3 picks 3, while 0 or the id of a disk with another name falls
  // through to the search and picks 7.
  if (const BucketConfig* known = knownID ? config_->FindBucket(knownID) : nullptr;
      known && known->bucketName.value.View() == missingName.View()) {
    missing_ = known;
    return;
  }
  // No break, so the last match wins.
  for (const BucketConfig* bucket : config_->buckets)
    if (bucket->bucketName.value.View() == missingName.View()) missing_ = bucket;
}

MissingDiskModel::~MissingDiskModel() = default;

// 0 means none, as it does for knownID.
int MissingDiskModel::MissingID() const { return missing_ ? missing_->bucketID.value : 0; }

CStr MissingDiskModel::MissingDisplayName() const { return missing_ ? missing_->GetDisplayName() : CStr(); }

// The candidates point into list_, so they are cleared before it is released. If the fetch throws,
// both are left empty.
void MissingDiskModel::FetchCandidates() {
  KD_ASSERT_TEXT(missing_ != nullptr, "missingBucketConfig != NULL");
  candidates_.clear();
  list_.reset();
  if (config_->buckets.Count() == 0) return;
  list_ = manager_.GetBucketList();
  if (!list_) return;
  // Keeps entries whose name matches no configured disk: with "a", "b" and "c" found and "a" and
  // "c" configured, only "b" remains. The missing disk is itself configured, so its own name is
  // not offered.
  for (FoundBucketInfo* found = list_->First(); found; found = list_->Next(found)) {
    bool configured = false;
    for (const BucketConfig* bucket : config_->buckets)
      configured = configured || bucket->bucketName.value.View() == found->fileName.View();
    if (!configured) candidates_.push_back(found);
  }
}
