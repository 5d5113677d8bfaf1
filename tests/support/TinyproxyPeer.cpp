#include "tests/support/TinyproxyPeer.h"

#include <sstream>
#include <stdexcept>

namespace {

constexpr char kReady[] = "Accepting connections";
constexpr char kRequest[] = "]: Request (file descriptor ";

}  // namespace

TinyproxyPeer::TinyproxyPeer(const std::string& outgoingAddress) {
  // The port is chosen before tinyproxy binds it: another program may take it first, so
  // a start that fails is tried again on a new port.
  std::string output;
  for (int attempt = 0; attempt < 3; attempt++) {
    port_ = FreeLoopbackPort();
    const std::string config = dir_.File("tinyproxy.conf");
    WriteWholeFile(config, "Port " + std::to_string(port_) +
                               "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n" +
                               (outgoingAddress.empty() ? "" : "Bind " + outgoingAddress + "\n"));
    process_.Launch({"tinyproxy", "-d", "-c", config});
    if (process_.WaitForOutput(kReady)) return;
    output = process_.Output();
    process_.Stop();
  }
  throw std::runtime_error("tinyproxy did not start: " + output);
}

std::vector<std::string> TinyproxyPeer::Requests() {
  std::vector<std::string> requests;
  std::istringstream log(process_.Output());
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find(kRequest);
    if (at == std::string::npos) continue;
    const size_t colon = line.find(": ", at + 3);
    if (colon != std::string::npos) requests.push_back(line.substr(colon + 2));
  }
  return requests;
}
