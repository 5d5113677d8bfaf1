// The reachability endpoint for wizard tests that pass the start page (whose Next probes
// it): an HttpStandin answering "OK", named as the online-check host for the object's
// lifetime. Main thread only.
#pragma once

#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <memory>
#include <string>

#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/support/HttpStandin.h"

class ReachabilityStandin {
 public:
  ReachabilityStandin() {
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.onlineCheckURL = standin_.BaseURL().c_str();
    KestrelHosts::Set(hosts);
  }
  ~ReachabilityStandin() {
    KestrelOnlineCheck::ResetGlobal();
    KestrelHosts::Reset();
  }
  HttpStandin& Standin() { return standin_; }

 private:
  HttpStandin standin_;
};

// A message box: its text and caption go to *seen ("caption: text"); answered `answer`.
class SeenMessage : public wxExpectModalBase<wxMessageDialog, SeenMessage> {
 public:
  SeenMessage(int answer, std::shared_ptr<std::string> seen) : answer_(answer), seen_(std::move(seen)) {}

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override {
    *seen_ = dialog->GetTitle().utf8_string() + ": " + dialog->GetMessage().utf8_string();
    return answer_;
  }

 private:
  int answer_;
  std::shared_ptr<std::string> seen_;
};
