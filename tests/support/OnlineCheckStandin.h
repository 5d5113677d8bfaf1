// The online check's host for tests: an HttpStandin on 127.0.0.1 answering the check
// ("OK" unless told otherwise), named as the online-check host (KestrelHosts'
// onlineCheckURL) while the object is in use. A stand-in kept for a whole suite is made
// ready for each test with Use. Header only: a test that uses it links the network
// library already. Main thread only.
#pragma once

#include <string>

#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/PeerProcess.h"

// Names url the online-check host, and makes the global online check forget what it
// knew of the one before.
inline void UseOnlineCheckHost(const std::string& url) {
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.onlineCheckURL = url.c_str();
  KestrelHosts::Set(hosts);
  KestrelOnlineCheck::ResetGlobal();
}

// Names a closed port of 127.0.0.1 the online-check host: the check fails and nothing
// leaves the machine.
inline void UseClosedOnlineCheckHost() { UseOnlineCheckHost("http://127.0.0.1:" + std::to_string(FreeLoopbackPort())); }

class OnlineCheckStandin {
 public:
  explicit OnlineCheckStandin(const HttpStandinOptions& options = {}) : standin_(options) { Use(); }
  // The global online check (whose thread may still probe the stand-in) is stopped and
  // forgotten, and the hosts are given back their defaults.
  ~OnlineCheckStandin() {
    KestrelOnlineCheck::ResetGlobal();
    KestrelHosts::Reset();
  }
  OnlineCheckStandin(const OnlineCheckStandin&) = delete;
  OnlineCheckStandin& operator=(const OnlineCheckStandin&) = delete;

  // As new: the requests seen forgotten, answering "OK", named the online-check host,
  // and the global online check's state forgotten.
  void Use() {
    standin_.Clear();
    standin_.SetCheckAnswer("OK");
    UseOnlineCheckHost(standin_.BaseURL());
  }
  // The answer from now on: the body "OK" with status 200 is online, anything else
  // offline.
  void Answer(const std::string& body, int status = 200) { standin_.SetCheckAnswer(body, status); }
  std::string URL() const { return standin_.BaseURL(); }
  HttpStandin& Standin() { return standin_; }

 private:
  HttpStandin standin_;
};
