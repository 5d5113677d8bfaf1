// The head of a text that came from outside, for log lines and error messages: a hostile
// peer's megabytes never reach a log whole. Any thread may call these.
#pragma once

#include <cstddef>

#include "foundation/base/CStr.h"

// The most bytes of outside text that one log line or message quotes (default 1024).
size_t ExcerptLimit();
void SetExcerptLimit(size_t bytes);

// The text itself when it fits in ExcerptLimit bytes; otherwise its head, cut before a
// UTF-8 sequence that would not fit whole, followed by "... (N bytes)" with the whole
// length. A null text gives "<NULL>".
CStr TextExcerpt(const char* text);
CStr TextExcerpt(const char* bytes, size_t length);
