// The mnemonics of a shown window: every labelled control a person reaches by Alt and a
// letter has a mnemonic, and no two of the window's controls share one. Main thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

class wxStaticText;
class wxStaticTextBase;
class wxWindow;

// One line per fault, as "<label>: <why>". Buttons, check boxes, radio buttons and toggle
// buttons with a label need a mnemonic; so does a text right before a field, choice, combo
// box, spin box, list or tree among its siblings, and that text must be the toolkit's own
// label (GTK moves the focus from it to that control; a drawn text cannot). OK and Cancel
// need none (Enter and Escape reach them), but the letters wx gives them are taken. Only
// shown controls count, and a text only for an enabled control.
std::vector<std::string> FindMnemonicFaults(wxWindow* root);

// The enabled field, choice, combo or spin box, list or tree that a text labels (the next
// shown sibling), or null. A paragraph of several lines without a mnemonic labels nothing.
wxWindow* LabelledBy(wxStaticTextBase* text);

// The toolkit's labels of a shown window and the controls they label.
std::vector<std::pair<wxStaticText*, wxWindow*>> FindLabels(wxWindow* root);

// Fails the running test with every fault of FindMnemonicFaults over the dialog that holds
// `window`, naming `what`. A window outside any dialog (the main window) is not checked.
void ExpectMnemonics(wxWindow* window, const std::string& what);
