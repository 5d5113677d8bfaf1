// The notification-service stand-in (tests/standins/pingwell_standin.py) on 127.0.0.1
// over TLS with a test CA, controlled over its plain control listener. Used from one
// test thread.
#pragma once

#include <string>

#include "tests/support/HttpStandin.h"
#include "tests/support/PeerProcess.h"

class PingwellStandin {
 public:
  // Polls with nothing new are held for holdMs.
  PingwellStandin(const TestCA& ca, const std::string& clientKey, int holdMs);
  int Port() const { return process_.Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }

  void Clear();
  void SetHold(int milliseconds);
  // Canned replies for the next service requests: JSON list of {"status": n, "headers":
  // ["Name: value"], "body": "text"} or {"fault": "reset"}.
  void Script(const std::string& json);
  // Posts a message to a channel as another computer would; answers its number.
  long long Post(const std::string& channel, const std::string& message);
  // JSON list of the channel's messages, {"seq": n, "message": text}.
  std::string MessagesJSON(const std::string& channel);
  // JSON list of the service requests seen: method, path, channel, auth ("ok" or why
  // it was refused), headers, body.
  std::string RequestsJSON();

 private:
  PeerProcess process_;
  int controlPort_ = 0;
};
