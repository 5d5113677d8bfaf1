// A read-only combo box as one Tab stop. GTK builds it of an entry and a button, two stops
// for one control; the entry, which takes no typing, stops being one and the button keeps
// the focus, as in GTK's own drop-down lists. User-interface thread.
#pragma once

class wxComboBox;

// For a combo box made with wxCB_READONLY. A label with a mnemonic right before it (among
// its parent's children) keeps its mnemonic on the box.
void MakeOneTabStop(wxComboBox* readOnly);
