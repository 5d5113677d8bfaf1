// The relay connector's thread: the login step (the account web service: the relay
// ticket, and the account's keys into the key table) and the connect step
// (GatewayConnectStep.h). Each step ends by handing its result to `post`, which the
// window makes a queued call on its user-interface thread; nothing else crosses. The
// owner stops and joins the thread (Stop) before the window goes, and so does the
// destructor.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/threads/AsyncThread.h"
#include "link/transport/KDGatewayAddress.h"

class ConfigProxyServer;
class ECCKeyManager;
class KDGatewayConnection;

class GatewayConnectorWorker : public AsyncThread {
 public:
  struct Results {
    // The login step ended: ticketSet tells whether the relay connection holds a ticket;
    // errorText is the account service's report otherwise.
    std::function<void(bool ticketSet, const CStr& errorText)> loginDone;
    std::function<void(const std::vector<KDGatewayAddress>& channels)> connected;
    // Not called when an earlier failure was reported and no connect succeeded since.
    std::function<void(const KDException& failure)> connectFailed;
  };
  // Runs a function on the user-interface thread, later (queued).
  using Post = std::function<void(std::function<void()>)>;

  GatewayConnectorWorker(KDGatewayConnection& connection, std::shared_ptr<ECCKeyManager> keys, Post post,
                         Results results);
  ~GatewayConnectorWorker() override;

  // The pause between connect attempts (tests return at once).
  void SetSleeper(std::function<void(int milliseconds)> sleep) { sleep_ = std::move(sleep); }
  // Starts the login step with these credentials (the thread must not run).
  void StartLogin(const CStr& userName, const CStr& password, const ConfigProxyServer* proxy);
  // Starts the connect step (joins the finished login step first).
  void StartConnect();

  // The process-wide "a connect failure was reported" flag (tests reset it).
  static void ResetFailureReported();

 protected:
  void Run() override;

 private:
  void LoginStep();
  void ConnectStep();

  KDGatewayConnection& connection_;
  std::shared_ptr<ECCKeyManager> keys_;
  Post post_;
  Results results_;
  std::function<void(int)> sleep_;
  int step_ = 0;  // 0 log in, 1 connect; set before the thread starts
  CStr userName_;
  CStr password_;
  const ConfigProxyServer* proxy_ = nullptr;
};
