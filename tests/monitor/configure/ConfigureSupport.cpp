/*
 * Turns a tree control into text, finds items in it, runs the event loop against a deadline, and
 * moves configurations to and from the recording fake. A configuration is settled by copying
 * before it is serialized into an answer; the way back parses the text a recorded call carried.
 * The opened dialog comes in a pointer whose deleter destroys the window and then runs the pending
 * events.
 */
#include "tests/monitor/configure/ConfigureSupport.h"

#include <wx/utils.h>

#include <chrono>

#include "config/SettingsFile.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "tests/support/gui/GuiTestEnvironment.h"

std::string TreeOutline(const wxTreeCtrl* tree, const wxTreeItemId& parent) {
  std::string out;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId item = tree->GetFirstChild(parent, cookie); item.IsOk();
       item = tree->GetNextChild(parent, cookie)) {
    if (!out.empty()) out += ", ";
    // An item with no data, or with data of another class, yields null here and prints as -1.
    const auto* data = dynamic_cast<TreeConfigData*>(tree->GetItemData(item));
    out += tree->GetItemText(item).utf8_string() + "(" + std::to_string(data ? data->kind : -1) + ")";
    if (tree->GetChildrenCount(item, false) > 0) out += "[" + TreeOutline(tree, item) + "]";
  }
  return out;
}

std::vector<std::string> TopCaptions(const wxTreeCtrl* tree) {
  std::vector<std::string> out;
  wxTreeItemIdValue cookie;
  const wxTreeItemId root = tree->GetRootItem();
  for (wxTreeItemId item = tree->GetFirstChild(root, cookie); item.IsOk(); item = tree->GetNextChild(root, cookie))
    out.push_back(tree->GetItemText(item).utf8_string());
  return out;
}

namespace {

wxTreeItemId FindBelow(const wxTreeCtrl* tree, const wxTreeItemId& parent, const std::string& caption) {
  wxTreeItemIdValue cookie;
  for (wxTreeItemId item = tree->GetFirstChild(parent, cookie); item.IsOk();
       item = tree->GetNextChild(parent, cookie)) {
    if (tree->GetItemText(item).utf8_string() == caption) return item;
    // The children of an item are searched before its next sibling, which is what makes the first
    // match depth first.
    const wxTreeItemId found = FindBelow(tree, item, caption);
    if (found.IsOk()) return found;
  }
  return {};
}

}  // namespace

wxTreeItemId FindCaption(const wxTreeCtrl* tree, const std::string& caption) {
  return FindBelow(tree, tree->GetRootItem(), caption);
}

bool PumpFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    // The clock is read only after done() has failed, so a condition that already holds returns
    // true without running any events.
    if (std::chrono::steady_clock::now() > until) return false;
    ProcessPendingEvents();
    wxMilliSleep(2);
  }
  return true;
}

std::unique_ptr<GlobalConfig> Settled(const GlobalConfig& config) {
  const GlobalConfig resolved(config, false);  // the copy resolves the account types
  // The result is built from the resolved copy; the caller's object stays untouched.
  return std::make_unique<GlobalConfig>(resolved, false);
}

ScriptedAnswer ConfigurationAnswer(const GlobalConfig& config) {
  const std::string text(SerializeConfigForLink(*Settled(config)).View());
  // The text is captured by value because the answer may be produced after this function has
  // returned.
  return ScriptedAnswer::Value([text](KXRMethodResponse& r) { r.AddParam("return", text.c_str()); });
}

std::unique_ptr<GlobalConfig> SentConfiguration(const RecordedCall& call) {
  return ParseConfigFromLink(CStr(call.String("configuration").c_str()), false);
}

void DialogDestroyer::operator()(KDMConfigureDialog* dialog) const {
  // For a top-level window Destroy() only queues the deletion; the pending events are run so that
  // it can happen before the test goes on.
  dialog->Destroy();
  ProcessPendingEvents();
}

DialogPtr OpenDialog(KDManagerProxy& proxy, ConfigureDialogHost host) {
  DialogPtr dialog(new KDMConfigureDialog(nullptr, wxID_ANY, "Kestrel Disk Server Edition Configuration"));
  dialog->Create(proxy, std::move(host));
  dialog->Show();
  ProcessPendingEvents();
  return dialog;
}
