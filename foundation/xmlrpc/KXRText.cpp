/*
 * Converts number text to integers and doubles, reading null text as 0.
 */
#include "foundation/xmlrpc/KXRText.h"

#include <cstdlib>
#include <cstring>

int64_t KXRParseDecimal(const char* text) { return text ? std::strtoll(text, nullptr, 10) : 0; }

double KXRParseDouble(const char* text) { return text ? std::strtod(text, nullptr) : 0; }
