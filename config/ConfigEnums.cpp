/*
 * Translates proxy types to scheme texts and back through one table.
 */
#include "config/ConfigEnums.h"

#include <cstring>

namespace {

// The index is the ProxyType value, so reordering breaks both lookups: "socks5" stands at 3,
// kProxySOCKS5.
const char* const kProxySchemes[] = {"http", "http10", "socks4", "socks5", "socks4a", "socks5hn"};
constexpr int kProxySchemeCount = int(sizeof kProxySchemes / sizeof kProxySchemes[0]);

}  // namespace

const char* ProxyTypeName(int type) { return type >= 0 && type < kProxySchemeCount ? kProxySchemes[type] : ""; }

int ProxyTypeFromName(const char* name) {
  if (!name) return kProxyHTTP;
  for (int i = 0; i < kProxySchemeCount; i++) {
    if (std::strcmp(name, kProxySchemes[i]) == 0) return i;
  }
  return kProxyHTTP;
}
