// Peers of the transport tests: a service endpoint in this process (the embedded HTTP
// server running the dispatcher against one test object, as the service answers POST
// "/xmlrpc"), and a fake relay connection that hands each request to a function. The
// test thread sets them up; their handlers run on the server's workers and the senders'
// threads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "davserver/DAVClient.h"
#include "davserver/DAVServer.h"
#include "foundation/base/KDException.h"
#include "foundation/xmlrpc/KXRCallable.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "link/transport/IKDGatewayCaller.h"

class KXRMethodCall;
class KXRMethodResponse;

// The object every call reaches: runs the handler (set before the first call).
class TestCallable : public KXRCallable {
 public:
  using Handler = std::function<void(KXRMethodCall&, KXRMethodResponse&)>;
  void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) override {
    handler(call, response);
  }
  Handler handler;
};

// Runs one request text as the service does: the response text, or a fault response
// with the exception that the dispatch threw.
std::string AnswerRequest(KXRDispatcher& dispatcher, KXRCallable* target, const std::string& request);

// One request as the endpoint saw it.
struct EndpointRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
};

class LinkEndpointServer;

class LinkEndpointClient : public DAVClient {
 public:
  void OnPost() override;
};

class LinkEndpointServer : public DAVServer {
 public:
  DAVClient* NewClient() override { return new LinkEndpointClient(); }

  KXRDispatcher dispatcher;
  TestCallable target;
  // When not 200, every request is answered with this status and a text body; a
  // non-empty rawAnswer is sent as the 200 body in place of the dispatcher's answer.
  int answerStatus = 200;
  std::string rawAnswer;

  std::vector<EndpointRequest> Seen();
  void Record(EndpointRequest request);

 private:
  std::mutex lock_;
  std::vector<EndpointRequest> seen_;  // guarded by lock_
};

// A LinkEndpointServer on a free port of 127.0.0.1, started; stopped when it goes.
class LinkEndpoint {
 public:
  LinkEndpoint();
  ~LinkEndpoint();
  LinkEndpointServer& Server() { return server_; }
  int Port() const { return port_; }

 private:
  LinkEndpointServer server_;
  int port_ = 0;
};

// A relay connection whose CallParty runs the handler; it records every call's arguments.
class FakeGatewayCaller : public IKDGatewayCaller {
 public:
  struct SeenCall {
    KDGatewayAddress party;
    int messageClass;
    int operation;
    std::string contents;
    int timeoutSeconds;
  };
  using Handler = std::function<std::string(const std::string& contents)>;

  explicit FakeGatewayCaller(Handler handler) : handler_(std::move(handler)) {}
  CStr CallParty(const KDGatewayAddress& party, int messageClass, int operation, const CStr& contents,
                 int timeoutSeconds) override;
  std::vector<SeenCall> Seen();

 private:
  Handler handler_;
  std::mutex lock_;
  std::vector<SeenCall> seen_;  // guarded by lock_
};

// A party address whose bytes are 1, 2, ... 16.
KDGatewayAddress SomeParty();
