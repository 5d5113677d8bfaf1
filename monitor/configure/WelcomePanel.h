// The configure dialog's panel when no tree item is selected: a greeting and four links
// that open in the web browser. User-interface thread.
#pragma once

#include "monitor/configure/KDMConfigurePanel.h"

class WelcomePanel : public KDMConfigurePanel {
 public:
  // The context's disk and job are not used.
  explicit WelcomePanel(const ConfigurePanelContext& context);

 protected:
  void CreateControls() override;

 private:
  bool diskConfigured_ = false;
};

// The greeting's text: it speaks of the setup done only when there is an online disk.
std::string WelcomeIntroText(bool diskConfigured);

// The links' addresses: the help-link redirect service's page with its urlindex, and the
// support site. UTF-8.
std::string WelcomeLinkURL(const char* urlIndex);
std::string WelcomeSupportURL();
