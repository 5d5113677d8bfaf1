/*
 * Runs a danted proxy on a loopback port and tells from its log which destinations it connected
 * to. The constructor returns once the log shows the proxy running, and Connections parses that
 * same output, so the configuration must keep logging to stderr with connects included.
 */
#include "tests/support/DantePeer.h"

#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace {

constexpr char kReady[] = "running";
// "pass(1): tcp/connect [: <client> <proxy> -> <outgoing> <destination>", addresses as
// "a.b.c.d.port".
constexpr char kConnect[] = "tcp/connect [: ";

std::string AsHostPort(const std::string& dotted) {
  const size_t dot = dotted.rfind('.');
  if (dot == std::string::npos) return dotted;
  return dotted.substr(0, dot) + ":" + dotted.substr(dot + 1);
}

}  // namespace

DantePeer::DantePeer() {
  // The port is chosen before danted binds it: another program may take it first, so a
  // start that fails is tried again on a new port.
  std::string output;
  for (int attempt = 0; attempt < 3; attempt++) {
    port_ = FreeLoopbackPort();
    const std::string config = dir_.File("danted.conf");
    std::string text = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                       "\nexternal: " + kOutgoingAddress + "\nclientmethod: none\nsocksmethod: none\n";
    // Switching between accounts needs root, so these lines are left out for other users.
    if (geteuid() == 0) text += "user.privileged: root\nuser.unprivileged: nobody\n";
    text +=
        "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
        "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n  log: connect error\n}\n";
    WriteWholeFile(config, text);
    process_.Launch({"danted", "-f", config, "-N", "1", "-p", dir_.File("danted.pid")});
    if (process_.WaitForOutput(kReady)) return;
    output = process_.Output();
    process_.Stop();
  }
  throw std::runtime_error("danted did not start: " + output);
}

std::vector<std::string> DantePeer::Connections() {
  std::vector<std::string> destinations;
  std::istringstream log(process_.Output());
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find(kConnect);
    if (at == std::string::npos) continue;
    // The size of the array includes its closing null, hence the minus one.
    std::istringstream fields(line.substr(at + sizeof kConnect - 1));
    std::string client, proxy, arrow, outgoing, destination;
    // A line with fewer than five fields, or without the arrow in third place, is skipped.
    if (fields >> client >> proxy >> arrow >> outgoing >> destination && arrow == "->")
      destinations.push_back(AsHostPort(destination));
  }
  return destinations;
}
