// Hides credentials in texts bound for a log. Reentrant; any thread may call it.
#pragma once

#include "foundation/base/CStr.h"

// The text with the values of credential headers (Authorization, Proxy-Authorization,
// X-Auth-Key, X-Auth-Token, X-Storage-Token, X-Login-Ticket: up to the end of the line)
// and of the credential query keys "loginticket=", "password=", "secretKey=", "pwd=",
// "getsecretkey=", "key=", "digest=" and "ticket=" (up to '&', a blank,
// a quote, '<', '>' or '|'; a value that begins with a quote, as an XML attribute does,
// up to its closing quote) replaced by "<redacted>". A name matches without regard to
// case where no letter, digit, '-' or '_' comes before it ("monkey=" is no key); "key=",
// "digest=" and "ticket=" only after '?' or '&'. A text without any answers itself.
CStr RedactSecrets(const CStr& text);
