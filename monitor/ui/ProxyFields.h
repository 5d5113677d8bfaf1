// The three fields of the proxy panel and the proxy text they stand for, without windows.
// Any thread.
#pragma once

#include "foundation/base/CStr.h"

struct ProxyFields {
  CStr server;  // host, and ":port" when given
  CStr userName;
  CStr password;
};

// The fields a proxy text fills ("[scheme://][user:password@]server"); "" empties them.
ProxyFields ProxyFieldsFromURL(const char* proxyURL);
// The proxy text of the fields, always of type http: "" when the server field is empty
// (whatever the others hold), else "http://server", or "http://user:password@server"
// when a user name is given. The values are taken as typed.
CStr ProxyURLFromFields(const ProxyFields& fields);
