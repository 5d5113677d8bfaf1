#include "tests/support/HttpStandin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "foundation/text/KestrelEncoding.h"

std::map<std::string, std::string> QueryParameters(const std::string& path) {
  std::map<std::string, std::string> values;
  const size_t q = path.find('?');
  if (q == std::string::npos) return values;
  const std::string query = path.substr(q + 1);
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t eq = pair.find('=');
    values[pair.substr(0, eq)] =
        eq == std::string::npos ? "" : std::string(URLDecode(pair.substr(eq + 1).c_str(), true).View());
    at = end + 1;
  }
  return values;
}

namespace {

// Sends the request to 127.0.0.1:port and reads until the peer closes.
std::string LoopbackExchange(int port, const std::string& request, const char* peer) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    throw std::runtime_error(std::string("cannot connect to ") + peer);
  }
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[8192];
  ssize_t n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
  close(s);
  return reply;
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

TestCA::TestCA() {
  const std::string d = dir_.Path();
  const std::string q = " >/dev/null 2>&1";
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=KestrelTestCA "
      "-keyout " +
      d + "/ca.key -out " + d + "/ca.pem" + q);
  Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost -keyout " + d +
      "/server.key -out " + d + "/server.csr" + q);
  Run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > " + d + "/ext.cnf");
  Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -days 2 -out " + d + "/server.pem -extfile " + d + "/ext.cnf" + q);
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=OtherCA -keyout " +
      d + "/other.key -out " + d + "/other-ca.pem" + q);
  Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=other.example -keyout " + d +
      "/othername.key -out " + d + "/othername.csr" + q);
  Run("printf 'subjectAltName=DNS:other.example\\nbasicConstraints=CA:FALSE\\n' > " + d + "/othername.cnf");
  Run("openssl x509 -req -in " + d + "/othername.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -days 2 -out " + d + "/othername.pem -extfile " + d + "/othername.cnf" + q);
}

HttpStandin::HttpStandin(const HttpStandinOptions& options) : options_(options) {
  std::vector<std::string> argv = {PythonProgram(), TestSourceDir() + "/tests/standins/http_standin.py"};
  if (options.tls) {
    argv.insert(argv.end(), {"--cert", options.otherName ? options.tls->OtherNameCertFile() : options.tls->CertFile(),
                             "--key", options.otherName ? options.tls->OtherNameKeyFile() : options.tls->KeyFile()});
  }
  if (options.proxy) argv.push_back("--proxy");
  if (!options.auth.empty()) argv.insert(argv.end(), {"--auth", options.auth});
  process_.Start(argv, "listening on 127.0.0.1:");
  controlPort_ = ControlPortOf(process_);
}

int ControlPortOf(PeerProcess& process) {
  const std::string marker = "control on 127.0.0.1:";
  const std::string output = process.Output();
  const size_t at = output.find(marker);
  return at == std::string::npos ? process.Port() : std::atoi(output.c_str() + at + marker.size());
}

std::string HttpStandin::BaseURL() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

void HttpStandin::SetCheckAnswer(const std::string& answer, int status, bool proxiedOnly, const std::string& onlyFrom) {
  std::string escaped;
  for (char c : answer) {
    if (isalnum(static_cast<unsigned char>(c))) {
      escaped += c;
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      escaped += buf;
    }
  }
  RawHttpRequest(controlPort_, "GET",
                 "/control/check?answer=" + escaped + "&status=" + std::to_string(status) +
                     (proxiedOnly ? "&proxied=1" : "") + (onlyFrom.empty() ? "" : "&from=" + onlyFrom));
}

void HttpStandin::SetOptions(const std::string& document, int status, int delayMs) {
  RawHttpRequest(controlPort_, "POST",
                 "/control/options?status=" + std::to_string(status) + "&delay=" + std::to_string(delayMs), document);
}

void HttpStandin::Clear() { RawHttpRequest(controlPort_, "GET", "/control/clear"); }
void HttpStandin::Script(const std::string& json) { RawHttpRequest(controlPort_, "POST", "/control/script", json); }
std::string HttpStandin::RequestsJSON() { return RawHttpRequest(controlPort_, "GET", "/control/requests"); }

std::string RawHttpRequest(int port, const std::string& method, const std::string& path, const std::string& body,
                           int* status) {
  const std::string reply =
      LoopbackExchange(port,
                       method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body,
                       "stand-in");
  if (status) *status = reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

namespace {

std::string ControlLine(int port, const std::string& line) {
  return LoopbackExchange(port, "KDFAULT " + line + "\n", "fault proxy");
}

}  // namespace

FaultProxy::FaultProxy(int targetPort) {
  process_.Start({PythonProgram(), TestSourceDir() + "/tests/standins/fault_proxy.py", "--target",
                  "127.0.0.1:" + std::to_string(targetPort)},
                 "listening on 127.0.0.1:");
}

void FaultProxy::Add(const std::string& jsonList) { ControlLine(Port(), jsonList); }
void FaultProxy::Release() { ControlLine(Port(), "release"); }
void FaultProxy::Clear() { ControlLine(Port(), "clear"); }
int FaultProxy::Connections() { return std::atoi(ControlLine(Port(), "count").c_str()); }
std::string FaultProxy::HeadsJSON() { return ControlLine(Port(), "heads"); }

void FaultProxy::LimitRequests(int first, bool land) {
  ControlLine(Port(), "limit " + std::to_string(first) + (land ? " land" : ""));
}

void FaultProxy::LimitAtMatch(const std::string& text, int count, bool land) {
  ControlLine(Port(), "aim " + std::to_string(count) + (land ? " land " : " cut ") + text);
}

int FaultProxy::LimitIndex() { return std::atoi(ControlLine(Port(), "limitat").c_str()); }

std::vector<std::string> FaultProxy::Requests() {
  // A JSON list of texts as Python writes it: escapes \" \\ \/ \n \r \t and \u00XX (the
  // request lines are read as Latin-1, one byte per character).
  const std::string json = ControlLine(Port(), "requests");
  std::vector<std::string> lines;
  std::string current;
  bool inText = false;
  for (size_t i = 0; i < json.size(); i++) {
    const char c = json[i];
    if (!inText) {
      if (c == '"') inText = true;
      continue;
    }
    if (c == '"') {
      lines.push_back(current);
      current.clear();
      inText = false;
    } else if (c == '\\' && i + 1 < json.size()) {
      const char e = json[++i];
      if (e == 'u' && i + 4 < json.size()) {
        current.push_back(char(std::stoi(json.substr(i + 1, 4), nullptr, 16)));
        i += 4;
      } else {
        current.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
      }
    } else {
      current.push_back(c);
    }
  }
  return lines;
}
