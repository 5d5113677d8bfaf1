// A label's mnemonic, as GTK reads the '&' marks of a wx label ("&&" is a plain '&').
#pragma once

#include <cctype>
#include <string>

// The letter the label's first single '&' marks, lower case; 0 when it has none.
inline char MnemonicOf(const std::string& label) {
  for (size_t i = 0; i + 1 < label.size(); i++) {
    if (label[i] != '&') continue;
    if (label[i + 1] == '&') {
      i++;
      continue;
    }
    return char(std::tolower(static_cast<unsigned char>(label[i + 1])));
  }
  return 0;
}
