/*
 * Converts between multi-line text and a list of keys.
 */
#include "monitor/ui/KeyLines.h"

void SplitKeyLines(const std::string& text, KestrelStringArray& keys) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    // "a\r\nb" gives "a" and "b": the empty stretch between the two line-end characters is
    // skipped.
    if (end > start) keys.Add(CStr(text.substr(start, end - start).c_str()));
    start = end + 1;
  }
}

std::string JoinKeyLines(const KestrelStringArray& keys) {
  std::string text;
  for (int i = 0; i < keys.Count(); i++) {
    if (i > 0) text += '\n';
    text += keys.Get(i).c_str();
  }
  return text;
}
