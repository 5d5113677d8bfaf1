#include "tests/support/ServiceStandin.h"

ServiceStandin::ServiceStandin(const std::string& script, const TestCA& ca, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PythonProgram(), TestSourceDir() + "/tests/standins/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--cert", ca.CertFile(), "--key", ca.KeyFile()});
  process_.Start(argv, "listening on 127.0.0.1:");
  controlPort_ = ControlPortOf(process_);
}

void ServiceStandin::Clear() { Control("/control/clear"); }

void ServiceStandin::Script(const std::string& json) { RawHttpRequest(controlPort_, "POST", "/control/script", json); }

std::string ServiceStandin::RequestsJSON() { return Control("/control/requests"); }

std::string ServiceStandin::Control(const std::string& pathAndQuery, const std::string& body) {
  return RawHttpRequest(controlPort_, body.empty() ? "GET" : "POST", pathAndQuery, body);
}
