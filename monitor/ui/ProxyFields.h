// The three fields of the proxy panel and the proxy text they stand for, without windows.
// Any thread.
#pragma once

#include "config/ConfigEnums.h"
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

// The proxy-type choices every proxy form offers, in list order: "HTTP/1.1", "HTTP/1.0",
// "SOCKS4", "SOCKS4A", "SOCKS5", "SOCKS5 (send hostnames)". The list order is not the
// numbering of ProxyType, so a choice's index is never stored as such: go through
// ProxyTypeFromChoice and ProxyChoiceFromType.
constexpr int kProxyChoiceCount = 6;
// The label of choice `choice`; "" outside the list.
const char* ProxyChoiceLabel(int choice);
// The proxy type choice `choice` stands for; kProxyHTTP outside the list.
ProxyType ProxyTypeFromChoice(int choice);
// The choice that shows proxy type `type`; 0 ("HTTP/1.1") for a value ProxyType does not name.
int ProxyChoiceFromType(int type);
