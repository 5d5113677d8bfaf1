/*
 * Implements the peers that the transport tests talk to. A posted request is recorded and then
 * answered with a forced status, a fixed body or the dispatcher's result, in that order of
 * precedence. The fake relay records its call and lets a function answer. Both records are written
 * on other threads than the test's, so they are locked and handed out as copies.
 */
#include "tests/link/transport/LinkTestSupport.h"

#include "foundation/xmlrpc/KXRMethodResponse.h"

std::string AnswerRequest(KXRDispatcher& dispatcher, KXRCallable* target, const std::string& request) {
  try {
    const CStr answer = dispatcher.DispatchText(target, CStr(std::string_view(request)));
    return std::string(answer.View());
  } catch (const KDException& e) {
    KXRMethodResponse fault;
    fault.SetFaultFromException(e);
    return std::string(fault.Text().View());
  }
}

void LinkEndpointClient::OnPost() {
  auto* server = static_cast<LinkEndpointServer*>(Server());
  EndpointRequest seen{Method(), Path(), GetHeader("Content-Type", ""), ""};
  if (const char* body = BufferedBody()) seen.body.assign(body, size_t(BufferedBodyLength()));
  // Recorded before any answer goes out, so a client that has its answer finds the request in
  // Seen().
  server->Record(seen);
  if (server->answerStatus != 200) {
    SendTextResponse(server->answerStatus, "refused");
    return;
  }
  const std::string answer =
      !server->rawAnswer.empty() ? server->rawAnswer : AnswerRequest(server->dispatcher, &server->target, seen.body);
  SendResponse(200, "text/xml", answer.data(), int64_t(answer.size()));
}

std::vector<EndpointRequest> LinkEndpointServer::Seen() {
  std::lock_guard<std::mutex> guard(lock_);
  return seen_;
}

void LinkEndpointServer::Record(EndpointRequest request) {
  std::lock_guard<std::mutex> guard(lock_);
  seen_.push_back(std::move(request));
}

LinkEndpoint::LinkEndpoint() {
  // Port 0 lets the system pick a free one, which is then read back.
  server_.AddListenSocket("127.0.0.1", 0);
  port_ = server_.ListenPort(0);
  server_.Start();
}

LinkEndpoint::~LinkEndpoint() { server_.Stop(); }

CStr FakeGatewayCaller::CallParty(const KDGatewayAddress& party, int messageClass, int operation, const CStr& contents,
                                  int timeoutSeconds) {
  const std::string text(contents.View());
  {
    // The lock ends before the handler runs, so a slow handler holds up neither other callers nor
    // Seen().
    std::lock_guard<std::mutex> guard(lock_);
    seen_.push_back({party, messageClass, operation, text, timeoutSeconds});
  }
  return CStr(std::string_view(handler_(text)));
}

std::vector<FakeGatewayCaller::SeenCall> FakeGatewayCaller::Seen() {
  std::lock_guard<std::mutex> guard(lock_);
  return seen_;
}

KDGatewayAddress SomeParty() {
  KDGatewayAddress party;
  for (int i = 0; i < 16; i++) party.bytes[i] = uint8_t(i + 1);
  return party;
}
