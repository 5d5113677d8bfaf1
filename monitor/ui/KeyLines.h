// Earlier encryption keys as the text of a multi-line field: one key per line.
#pragma once

#include <string>

#include "foundation/base/KestrelArray.h"

// One key per non-empty line (line feeds and carriage returns end a line), kept as typed;
// no limit, so every earlier key stays usable. The keys are appended.
void SplitKeyLines(const std::string& text, KestrelStringArray& keys);
// The keys joined by line feeds, without a trailing one.
std::string JoinKeyLines(const KestrelStringArray& keys);
