// Points a label's mnemonic at the control it labels where wx's own choice misses it. wx
// gives a label's mnemonic to the next sibling whose GTK widget takes the focus itself, so
// Alt and the letter of a label before a read-only combo box made one Tab stop, or before
// a list drawn by wx, went to the control after it or nowhere. User-interface thread.
#pragma once

class wxStaticText;
class wxWindow;

// Alt and the label's letter move the keyboard into `control` (the first stop inside it).
void PointMnemonicAt(wxStaticText* label, wxWindow* control);

// The text right before `control` among its parent's children when it is a label with a
// mnemonic, else null.
wxStaticText* LabelBefore(wxWindow* control);
