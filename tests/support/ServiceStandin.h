// A stand-in for one of the services the program talks to (a script under
// tests/standins/ run through http_standin.run_service) on 127.0.0.1 over TLS with a test
// CA, controlled over its plain control listener. Used from one test thread.
#pragma once

#include <string>
#include <vector>

#include "tests/support/HttpStandin.h"
#include "tests/support/PeerProcess.h"

// The words in which account_standin.py refuses a login.
inline constexpr char kAccountStandinRefusal[] = "The e-mail address or the password is not right.";

class ServiceStandin {
 public:
  // Runs tests/standins/<script> with args and the CA's server certificate.
  ServiceStandin(const std::string& script, const TestCA& ca, const std::vector<std::string>& args);
  int Port() const { return process_.Port(); }
  // "127.0.0.1:<port>", the form of host settings.
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }

  // Forgets recorded requests, canned replies and the service's state.
  void Clear();
  // Canned replies for the next service requests: JSON list of {"status": n, "headers":
  // ["Name: value"], "body": "text", "delay_ms": n} or {"fault": "reset"}.
  void Script(const std::string& json);
  // JSON list of the service requests seen: method, path, headers, length, md5, body
  // (Base64, for bodies of 4096 bytes or fewer).
  std::string RequestsJSON();
  // A control path of the service ("/control/expire" ...); answers the body.
  std::string Control(const std::string& pathAndQuery, const std::string& body = "");
  std::string Output() { return process_.Output(); }

 private:
  PeerProcess process_;
  int controlPort_ = 0;
};
