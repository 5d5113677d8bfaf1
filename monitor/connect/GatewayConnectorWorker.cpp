/*
 * Runs the login and the connect step of the relay connector on a worker thread and hands each
 * outcome to post_ as a callback. Login leaves its ticket in the shared connection, which the
 * connect step then uses. A process-wide flag keeps repeated connect failures from being reported
 * again.
 */
#include "monitor/connect/GatewayConnectorWorker.h"

#include <atomic>
#include <ctime>

#include "config/ConfigSections.h"
#include "foundation/crypto/ECCKeyManager.h"
#include "foundation/threads/KClock.h"
#include "link/relay/KDGatewayConnection.h"
#include "monitor/connect/GatewayConnectStep.h"
#include "net/services/KDWebServices.h"

namespace {
std::atomic<bool> g_failureReported{false};
constexpr char kDefaultLoginError[] = "The username or password was incorrect. Please try again.";
}  // namespace

GatewayConnectorWorker::GatewayConnectorWorker(KDGatewayConnection& connection, std::shared_ptr<ECCKeyManager> keys,
                                               Post post, Results results)
    : AsyncThread("KDMGatewayConnector"),
      connection_(connection),
      keys_(std::move(keys)),
      post_(std::move(post)),
      results_(std::move(results)),
      sleep_([](int ms) { SleepOnClock(ms); }) {}

// Stop runs here, while the members that Run uses still exist.
GatewayConnectorWorker::~GatewayConnectorWorker() { Stop(); }

void GatewayConnectorWorker::ResetFailureReported() { g_failureReported.store(false); }

void GatewayConnectorWorker::StartLogin(const CStr& userName, const CStr& password, const ConfigProxyServer* proxy) {
  // Waits for an earlier run first, because the thread reads the fields set below. proxy is kept
  // as a pointer and must outlive the login.
  Join();
  userName_ = userName;
  password_ = password;
  proxy_ = proxy;
  step_ = 0;
  Start();
}

void GatewayConnectorWorker::StartConnect() {
  Join();
  step_ = 1;
  Start();
}

void GatewayConnectorWorker::Run() {
  if (step_ == 0)
    LoginStep();
  else
    ConnectStep();
}

void GatewayConnectorWorker::LoginStep() {
  KDLoginRequest request;
  request.domain = "";
  request.userName = userName_.c_str();
  request.password = password_.c_str();
  request.requestTime = int64_t(std::time(nullptr));
  request.keyManager = keys_.get();
  KDLoginResult result;
  const CStr ticket = KDWebServices::Login(request, proxy_, result);
  // Filled in on success too, so loginDone has to judge by ticketSet and not by the text.
  CStr error = result.errorText.IsEmpty() ? CStr(kDefaultLoginError) : result.errorText;
  if (!ticket.IsEmpty()) {
    connection_.SetProxy(proxy_ ? proxy_->GetProxyURL().c_str() : "");
    connection_.SetTicket(ticket.c_str());
  } else {
    // Clears the ticket of an earlier login, so that ticketSet below comes out false.
    connection_.SetTicket("");
  }
  const bool ticketSet = !connection_.GetTicket().IsEmpty();
  // Captures copies and not this, so the posted call does not depend on the worker still existing.
  post_([done = results_.loginDone, ticketSet, error] {
    if (done) done(ticketSet, error);
  });
}

void GatewayConnectorWorker::ConnectStep() {
  try {
    std::vector<KDGatewayAddress> channels = ConnectAndJoinAccountChannels(connection_, *keys_, sleep_);
    g_failureReported.store(false);
    post_([done = results_.connected, channels = std::move(channels)] {
      if (done) done(channels);
    });
  } catch (const KDException& e) {
    // exchange returns the old value: the first failure finds false and is posted, later ones find
    // true and stay silent until a connect succeeds or ResetFailureReported is called.
    if (g_failureReported.exchange(true)) return;  // reported already, nothing succeeded since
    post_([done = results_.connectFailed, failure = e] {
      if (done) done(failure);
    });
  }
}
