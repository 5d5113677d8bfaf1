// The head of a text that came from outside, for log lines and error messages: a hostile
// peer's megabytes never reach a log whole. Any thread may call these.
#pragma once

#include <cstddef>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"

// The most bytes of outside text that one log line or message quotes: a decimal number,
// "1024" by default (a text that is no positive number counts as the default).
extern KestrelSetting logExcerptBytesSetting;
size_t ExcerptLimit();

// The text itself when it fits in ExcerptLimit bytes; otherwise its head, cut before a
// UTF-8 sequence that would not fit whole, followed by "... (N bytes)" with the whole
// length. A null text gives "<NULL>".
CStr TextExcerpt(const char* text);
CStr TextExcerpt(const char* bytes, size_t length);
