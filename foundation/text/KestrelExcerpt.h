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

// The text with its control bytes escaped (CR, LF and TAB as "\r", "\n" and "\t", the
// others and DEL as "\x" and two lower-case hex digits), so it stays on one line: whole
// when that fits in ExcerptLimit bytes; otherwise its head, cut before an escape or a
// UTF-8 sequence that would not fit whole, followed by "... (N bytes)" with the length
// of the text. A null text gives "<NULL>".
CStr TextExcerpt(const char* text);
CStr TextExcerpt(const char* bytes, size_t length);
