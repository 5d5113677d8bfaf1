#include "tests/service/login/LoginTestSupport.h"

#include "foundation/base/KDException.h"
#include "net/http/KestrelHosts.h"
#include "net/services/KDWebServices.h"

ServiceStandin& AccountService() {
  static const std::unique_ptr<ServiceStandin> standin =
      std::make_unique<ServiceStandin>("account_standin.py", SharedTestCA(),
                                       std::vector<std::string>{"--user", kLoginUser, "--password", kLoginPassword,
                                                                "--ticket", kLoginTicket, "--publishing-key", "key"});
  return *standin;
}

// The lookup callback counts its calls, which shows a test that the signer was given a ticket. It
// captures this, so the host must not be moved.
RecordingLoginHost::RecordingLoginHost()
    : signer([this](const char*) {
        signerLookups++;
        return CStr("127.0.0.1:9");
      }) {}

void RecordingLoginHost::SaveConfig(bool allowInteraction) {
  savedTickets.emplace_back(config->loginTicket.value.View());
  saveInteraction.push_back(allowInteraction);
}

void RecordingLoginHost::UpdateDiskLogins() {
  // Counted before the callback, so an update that throws still shows up.
  diskUpdates++;
  if (onDiskUpdate) onDiskUpdate();
}

void RecordingLoginHost::Shutdown() {
  shutdowns++;
  config.reset();
  if (login) login->Reset();
}

void RecordingLoginHost::RaiseException(int level, const KDException& e, const char* text) {
  raised.push_back({level, e.code, text});
}

std::unique_ptr<GlobalConfig> LoginConfig() {
  auto config = std::make_unique<GlobalConfig>();
  config->loginAccount.userName.Set(kLoginUser);
  config->loginAccount.password.Set(kLoginPassword);
  config->loginAccount.domain.Set("example.org");
  config->computerName.Set("desk");
  config->cacheDirectory.Set("/nonexistent/cache/");
  return config;
}

BucketConfig* AddDisk(GlobalConfig& config, const char* name, int accountType) {
  auto* disk = new BucketConfig();
  disk->bucketName.Set(name);
  disk->accountType.Set(static_cast<BucketAccountType>(accountType));
  config.AddBucket(disk);
  return disk;
}

std::string LoginReply(const std::string& ticket, const std::string& userName) {
  return "<Success><LoginTicket>" + ticket + "</LoginTicket><Username>" + userName +
         "</Username><UserID>7</UserID><IsSubAccount>false</IsSubAccount></Success>";
}

// Builds the JSON array that Script takes. Only quotes and backslashes are escaped (a"b becomes
// a\"b), so a body must not contain line breaks or other control characters.
std::string Replies(const std::vector<std::pair<int, std::string>>& replies) {
  std::string json = "[";
  for (const auto& [status, body] : replies) {
    if (json.size() > 1) json += ", ";
    std::string quoted;
    for (char c : body) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    json += "{\"status\": " + std::to_string(status) + ", \"body\": \"" + quoted + "\"}";
  }
  return json + "]";
}

void AccountLoginTest::SetUp() {
  NetTest::SetUp();
  AccountService().Clear();
  TrustTestCA();
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.webServicesHost = AccountService().Host().c_str();
  KestrelHosts::Set(hosts);
  KDWebServices::SetRetryPause([](int) {});
  host_.config = LoginConfig();
  host_.login = &login_;
  // Read anew at each call, so a test moves the clock by assigning now_.
  login_.SetWallClock([this] { return now_; });
}

void AccountLoginTest::TearDown() {
  KDWebServices::SetRetryPause(nullptr);
  NetTest::TearDown();
}
