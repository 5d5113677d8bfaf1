// Dates the windows show about stored things. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

// "(created <local date and time>)", or "(creation date not known)" when the time is
// not a real one (0 or before: a vault whose record carries no date).
std::string CreatedText(int64_t timeStamp);
