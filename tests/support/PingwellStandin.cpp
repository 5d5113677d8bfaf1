#include "tests/support/PingwellStandin.h"

#include <cstdlib>

PingwellStandin::PingwellStandin(const TestCA& ca, const std::string& clientKey, int holdMs) {
  process_.Start({PythonProgram(), TestSourceDir() + "/tests/standins/pingwell_standin.py", "--client-key", clientKey,
                  "--cert", ca.CertFile(), "--key", ca.KeyFile(), "--hold-ms", std::to_string(holdMs)},
                 "listening on 127.0.0.1:");
  controlPort_ = ControlPortOf(process_);
}

void PingwellStandin::Clear() { RawHttpRequest(controlPort_, "GET", "/control/clear"); }

void PingwellStandin::SetHold(int milliseconds) {
  RawHttpRequest(controlPort_, "GET", "/control/hold?ms=" + std::to_string(milliseconds));
}

void PingwellStandin::Script(const std::string& json) { RawHttpRequest(controlPort_, "POST", "/control/script", json); }

long long PingwellStandin::Post(const std::string& channel, const std::string& message) {
  return std::atoll(RawHttpRequest(controlPort_, "POST", "/control/post?channel=" + channel, message).c_str());
}

std::string PingwellStandin::MessagesJSON(const std::string& channel) {
  return RawHttpRequest(controlPort_, "GET", "/control/messages?channel=" + channel);
}

std::string PingwellStandin::RequestsJSON() { return RawHttpRequest(controlPort_, "GET", "/control/requests"); }
