/*
 * Turns test input into raw HTTP/1.1 text, sends it over a real socket and splits the answer into
 * status, head and body. RunningEndpoint adds both listening sockets and keeps port and path for
 * Connect before it starts the server. A test wraps the text of a call with Post and hands it to
 * Exchange on a connection, which the test must close itself.
 */
#include "tests/link/endpoint/EndpointTestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/port/KestrelPaths.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "tests/davserver/EchoServer.h"

bool Reply::Ok() const {
  // Refusals such as 413 carry plain text, so the status decides before the body is parsed.
  if (status != 200) return false;
  KXRMethodResponse response;
  response.FromXML(body.c_str());
  return !response.IsFault();
}

bool Reply::Fault(const char* identifier) const {
  if (status != 200) return false;
  KXRMethodResponse response;
  response.FromXML(body.c_str());
  if (!response.IsFault()) return false;
  // The fault string is itself XML holding the exception, hence the second parse.
  const KDException e = KXRMethodResponse::ExceptionFromXML(response.FaultString().c_str());
  return std::string(e.codeString.View()) == identifier;
}

std::string CallText(const std::string& method, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string text = "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>";
  // Names and values go in unescaped, so callers pass text that is already valid XML content.
  for (const auto& [name, value] : params)
    text += "<param name=\"" + name + "\"><value><string>" + value + "</string></value></param>";
  return text + "</params></methodCall>";
}

std::string HelloText() {
  return "<?xml version=\"1.0\"?><methodCall><methodName>Hello</methodName><params>"
         "<param name=\"name\"><value><string>" +
         std::string(KDServiceProxy::kProductName) +
         "</string></value></param><param name=\"major\"><value><int>3</int></value></param>"
         "<param name=\"minor\"><value><int>97</int></value></param></params></methodCall>";
}

RunningEndpoint::RunningEndpoint() {
  CreateFolderTree(GetPreferencesFolder().c_str());
  socketPath_ = std::string(KDServiceServer::DefaultSocketPath().View());
  server_.SetManager(&service_.Manager(), &service_.Manager());
  server_.AddListenSocket("127.0.0.1", 0);
  server_.AddLocalListenSocket(socketPath_.c_str(), KDServiceServer::kSocketMode);
  port_ = server_.ListenPort(0);
  server_.Start();
}

RunningEndpoint::~RunningEndpoint() {
  // The server stops before it loses its managers; as the later member it is also destroyed before
  // the service it points to.
  server_.Stop();
  server_.SetManager(nullptr, nullptr);
}

int RunningEndpoint::Connect(bool local) const { return local ? ConnectToPath(socketPath_) : ConnectTo(port_); }

SlowPing SplitPing(const RunningEndpoint& endpoint, size_t padding) {
  const std::string call = CallText("Ping");
  // 12 is the length of "<methodCall>": the blanks go in right behind the tag, before Post counts
  // the body for Content-Length.
  const size_t cut = call.find("<methodCall>") + 12;
  const std::string request = endpoint.Post(call.substr(0, cut) + std::string(padding, ' ') + call.substr(cut));
  const size_t at = request.find("<methodCall>") + 12;
  return SlowPing{request.substr(0, at), request.substr(at)};
}

std::string RunningEndpoint::Post(const std::string& body, std::vector<std::string> headers,
                                  const std::string& path) const {
  // A bare "Host:" counts as given, which lets a test send an empty one; a chunked body must not
  // get a Content-Length.
  bool host = false, length = false;
  for (const std::string& h : headers) {
    if (h.rfind("Host:", 0) == 0) host = true;
    if (h.rfind("Content-Length:", 0) == 0 || h.rfind("Transfer-Encoding:", 0) == 0) length = true;
  }
  std::string request = "POST " + path + " HTTP/1.1\r\n";
  if (!host) request += "Host: " + HostHeader() + "\r\n";
  if (!length) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  return request + "\r\n" + body;
}

Reply Exchange(int fd, const std::string& request) {
  // The endpoint may answer and close before it has read everything: what it answered
  // tells, not the failed send.
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a connection closed by the endpoint into an error here instead of a
    // SIGPIPE that ends the test program.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  const std::string raw = ReadResponse(fd);
  Reply reply;
  // In "HTTP/1.1 200" the code takes positions 9 to 11, so anything under 12 characters holds no
  // status and leaves it 0.
  if (raw.size() < 12) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  const size_t end = raw.find("\r\n\r\n");
  reply.head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  return reply;
}
