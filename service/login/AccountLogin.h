// AccountLogin: the service's login to the maker's account web service. A login proves
// the configured account, stores the login ticket (in the settings and in the request
// signer), reports the installation's identity and a summary of the features in use, and
// refreshes the settings of the online disks the account service manages. The disk
// manager logs in at start-up and calls Tick once a second; about every 12 hours Tick
// logs in again and hands the new ticket to the running disks.
//
// Threads: every call comes with the host's manager mutex held, so calls never overlap.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/base/CStr.h"

class AccountLoginHost;
class GlobalConfig;

class AccountLogin {
 public:
  // Seconds from a good login to the next one; after a failed re-login that is not
  // retried sooner.
  static constexpr int64_t kReloginSeconds = 43000;
  // Seconds before a re-login that failed for another reason (the network) is retried.
  static constexpr int64_t kRetrySeconds = 60;
  // The monitor's text for a re-login the account service refused.
  static constexpr const char* kLoginInvalidText = "Configured login information is no longer valid";

  // Usage flags, the features of the configuration a login reports.
  static constexpr int64_t kUsesBackup = 0x1;
  static constexpr int64_t kUsesNetworkDrive = 0x2;
  static constexpr int64_t kUsesNetworkDriveWithBackup = 0x4;
  static constexpr int64_t kUsesSeveralDisks = 0x8;
  static constexpr int64_t kUsesProxy = 0x10;
  static constexpr int64_t kUsesEncryption = 0x20;
  static constexpr int64_t kUsesRateLimit = 0x40;
  static constexpr int64_t kUsesSeveralBackups = 0x80;
  static constexpr int64_t kUsesNetworkShares = 0x100;
  static constexpr int64_t kUsesSyncFolders = 0x200;
  static constexpr int64_t kUsesBackupType1 = 0x400;
  static constexpr int64_t kUsesBackupType0 = 0x800;

  // Seconds since 1970; the system clock unless a test installs another.
  using WallClock = std::function<int64_t()>;

  explicit AccountLogin(AccountLoginHost& host);
  AccountLogin(const AccountLogin&) = delete;
  AccountLogin& operator=(const AccountLogin&) = delete;

  void SetWallClock(WallClock clock) { clock_ = std::move(clock); }

  // The text that names the installation at the account service: "user@domain" when a
  // domain is set, else the first stored storage account's access key, else the
  // machine id.
  static CStr IdentityText(const GlobalConfig& config);
  static int64_t UsageFlags(const GlobalConfig& config);

  // False when no account login is stored and every online disk is in a storage
  // account of the user's own: such a service runs without the account service.
  static bool NeedsLogin(const GlobalConfig& config);
  // One login (firstLogin: reported as the first use). A refused or failed login throws
  // and changes nothing; after a good one the ticket is saved, the next login is
  // scheduled, and the managed disks' settings are refreshed (a failure there is
  // ignored). "xAssertFailed" "globalConfig" without a configuration. Without a stored
  // login and without managed disks (NeedsLogin false) nothing is sent.
  void Login(bool firstLogin);
  // The periodic re-login when one is scheduled before now. A refusal (61) stops the
  // service core and tells the monitor; other failures keep the old ticket and retry
  // (35, 61 and 64 after kReloginSeconds, the rest after kRetrySeconds).
  void Tick(int64_t now);
  // No re-login until the next good login (the service core stopped).
  void Reset() { nextLoginTime_ = 0; }
  // Seconds since 1970; 0 when none is scheduled.
  int64_t NextLoginTime() const { return nextLoginTime_; }

 private:
  void Relogin();
  void RefreshManagedDisks(GlobalConfig& config);
  int64_t WallNow() const;

  AccountLoginHost& host_;
  int64_t nextLoginTime_ = 0;
  WallClock clock_;
};
