// Shared by the account-login tests: the account-service stand-in of the test program, a
// fixture pointing the web-services host at it, and a host that records what the login
// asks of the disk manager. Used from the test thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "net/services/RemoteRequestSigner.h"
#include "service/login/AccountLogin.h"
#include "service/login/AccountLoginHost.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/ServiceStandin.h"

constexpr const char* kLoginUser = "alice";
constexpr const char* kLoginPassword = "pass word&1";
constexpr const char* kLoginTicket = "TICKET-7f3a";

// The test program's account-service stand-in (TLS, the test CA), started on first use.
ServiceStandin& AccountService();

// What a host call recorded.
struct RaisedException {
  int level;
  int code;
  std::string text;
};

class RecordingLoginHost : public AccountLoginHost {
 public:
  RecordingLoginHost();

  GlobalConfig* ActiveConfig() override { return config.get(); }
  // Records the ticket the saved configuration holds.
  void SaveConfig(bool allowInteraction) override;
  RemoteRequestSigner& RequestSigner() override { return signer; }
  void UpdateDiskLogins() override;
  void ApplyDisabledFeatures() override { applied++; }
  // Unloads the configuration and resets the login's schedule, as the disk manager does.
  void Shutdown() override;
  void RaiseException(int level, const KDException& e, const char* text) override;

  std::unique_ptr<GlobalConfig> config;
  AccountLogin* login = nullptr;
  int signerLookups = 0;
  RemoteRequestSigner signer;
  std::vector<std::string> savedTickets;
  std::vector<bool> saveInteraction;
  int diskUpdates = 0;
  int applied = 0;
  int shutdowns = 0;
  std::vector<RaisedException> raised;
  std::function<void()> onDiskUpdate;  // runs in UpdateDiskLogins
};

// A configuration holding the stand-in's account ("example.org" domain) and a cache
// folder.
std::unique_ptr<GlobalConfig> LoginConfig();
// A disk of the configuration (accountType as given), named name.
BucketConfig* AddDisk(GlobalConfig& config, const char* name, int accountType);

// The stand-in's reply to a login: its ticket and user name as given.
std::string LoginReply(const std::string& ticket, const std::string& userName);
// JSON of canned replies, each {"status": s, "body": b}.
std::string Replies(const std::vector<std::pair<int, std::string>>& replies);

// A login on a recording host, the stand-in cleared and the clock at kStartTime.
class AccountLoginTest : public NetTest {
 protected:
  static constexpr int64_t kStartTime = 1700000000;

  void SetUp() override;
  void TearDown() override;
  static std::vector<SeenRequest> Seen() { return SeenRequests(AccountService()); }

  RecordingLoginHost host_;
  AccountLogin login_{host_};
  int64_t now_ = kStartTime;
};
