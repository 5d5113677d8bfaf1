// Shared pieces of the configure dialog's GUI tests: the dialog opened over the
// recording fake, the tree as text, waiting on the event loop, message-box expectations.
// Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>
#include <wx/treectrl.h>

#include <functional>
#include <memory>
#include <string>

#include "config/GlobalConfig.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/monitor/RecordingService.h"

// "caption(kind)" of each item below parent, children in brackets.
std::string TreeOutline(const wxTreeCtrl* tree, const wxTreeItemId& parent);
// The top-level captions, in order.
std::vector<std::string> TopCaptions(const wxTreeCtrl* tree);
// The first item with that caption (depth first); invalid for none.
wxTreeItemId FindCaption(const wxTreeCtrl* tree, const std::string& caption);
// Runs the event loop until done() or about ten seconds have passed.
bool PumpFor(const std::function<bool()>& done);

// A copy as a service holds it: account types resolved, nothing marked modified.
std::unique_ptr<GlobalConfig> Settled(const GlobalConfig& config);
// "mgr.GetActiveConfiguration" answering the configuration, settled.
ScriptedAnswer ConfigurationAnswer(const GlobalConfig& config);
// The configuration a recorded "mgr.Reconfigure" carried.
std::unique_ptr<GlobalConfig> SentConfiguration(const RecordedCall& call);

struct DialogDestroyer {
  void operator()(KDMConfigureDialog* dialog) const;
};
using DialogPtr = std::unique_ptr<KDMConfigureDialog, DialogDestroyer>;

// A new dialog over the proxy, created and shown (not modal).
DialogPtr OpenDialog(KDManagerProxy& proxy, ConfigureDialogHost host = {});
