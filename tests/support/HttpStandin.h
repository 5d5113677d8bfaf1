// The scriptable HTTP(S) stand-in server and forward proxy (tests/standins/http_standin.py)
// on 127.0.0.1, and a test certificate authority for HTTPS. Used from one test thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/PeerProcess.h"

// A CA and a server certificate for 127.0.0.1 and localhost, made with the openssl tool
// in a temporary folder.
// The parameters of a request path's query, decoded ('+' as a space); empty without '?'.
std::map<std::string, std::string> QueryParameters(const std::string& path);

class TestCA {
 public:
  TestCA();
  std::string CAFile() const { return dir_.File("ca.pem"); }
  std::string CertFile() const { return dir_.File("server.pem"); }
  std::string KeyFile() const { return dir_.File("server.key"); }
  // A second, unrelated CA (to show that verification rejects foreign certificates).
  std::string OtherCAFile() const { return dir_.File("other-ca.pem"); }
  // A certificate of this CA for the host name other.example only.
  std::string OtherNameCertFile() const { return dir_.File("othername.pem"); }
  std::string OtherNameKeyFile() const { return dir_.File("othername.key"); }

 private:
  TempDir dir_{"testca"};
};

struct HttpStandinOptions {
  const TestCA* tls = nullptr;  // serve HTTPS with the CA's server certificate
  bool proxy = false;           // forward proxy (CONNECT and absolute URIs)
  std::string auth = "";        // "user:password" for a proxy with Basic authentication
  bool otherName = false;       // serve HTTPS with the CA's certificate for another host name
};

class HttpStandin {
 public:
  explicit HttpStandin(const HttpStandinOptions& options = {});
  int Port() const { return process_.Port(); }
  std::string BaseURL() const;  // "http://127.0.0.1:<port>" or "https://..."

  // Control requests, over plain HTTP also for a TLS instance (its control listener); a
  // proxy answers Clear and RequestsJSON with the requests it saw.
  // proxiedOnly: a probe that came through no proxy (no Via header) gets 503 instead;
  // onlyFrom: so does one from another source address than that one.
  void SetCheckAnswer(const std::string& answer, int status = 200, bool proxiedOnly = false,
                      const std::string& onlyFrom = "");
  // The backend options document "/options.txt" answers (404 until set; Clear forgets
  // it), with that status after a pause of delayMs.
  void SetOptions(const std::string& document, int status = 200, int delayMs = 0);
  void Clear();
  // Canned replies served in order to the next requests: JSON list of
  // {"status": n, "headers": ["Name: value"], "body": "text"}.
  void Script(const std::string& json);
  // The recorded requests as JSON text.
  std::string RequestsJSON();
  std::string Output() { return process_.Output(); }

 private:
  HttpStandinOptions options_;
  PeerProcess process_;
  int controlPort_ = 0;
};

// The port a TLS stand-in announced for its plain control listener ("control on
// 127.0.0.1:<port>" in its output); the process's own port when it announced none.
int ControlPortOf(PeerProcess& process);

// The fault-injecting TCP proxy (tests/standins/fault_proxy.py) in front of a peer.
class FaultProxy {
 public:
  explicit FaultProxy(int targetPort);
  int Port() const { return process_.Port(); }
  // Appends faults for the next connections, e.g. R"([{"fault":"drop","after":100}])".
  void Add(const std::string& jsonList);
  // Lets every request a "stall" rule keeps go on upstream.
  void Release();
  void Clear();
  int Connections();
  // The head of the first request of each connection, as a JSON list of texts.
  std::string HeadsJSON();
  // The request line of every request that came through ("PUT /bucket/key HTTP/1.1"),
  // in order of arrival.
  std::vector<std::string> Requests();
  // Refuses every request from the first-th on (counted as Requests lists them): cut
  // before anything of it goes upstream, or with land, the first-th whole and cut as its
  // answer begins. Clear lifts it.
  void LimitRequests(int first, bool land = false);
  // The same limit, set on the count-th request whose request line holds text (no
  // spaces); LimitIndex answers its first once set, else 0.
  void LimitAtMatch(const std::string& text, int count, bool land);
  int LimitIndex();

 private:
  PeerProcess process_;
};

// A minimal HTTP/1.0 exchange over a plain socket to 127.0.0.1:port; returns the body
// (and the status through status when given). For controlling stand-ins.
std::string RawHttpRequest(int port, const std::string& method, const std::string& path, const std::string& body = "",
                           int* status = nullptr);
