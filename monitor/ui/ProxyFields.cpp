#include "monitor/ui/ProxyFields.h"

#include "config/ConfigSections.h"

ProxyFields ProxyFieldsFromURL(const char* proxyURL) {
  ConfigProxyServer proxy("proxyServer");
  proxy.SetProxyURL(proxyURL ? proxyURL : "");
  return {proxy.proxyServer.value, proxy.userName.value, proxy.password.value};
}

CStr ProxyURLFromFields(const ProxyFields& fields) {
  ConfigProxyServer proxy("proxyServer");
  proxy.enabled.Set(!fields.server.IsEmpty());
  proxy.proxyServer.Set(fields.server);
  proxy.userName.Set(fields.userName);
  proxy.password.Set(fields.password);
  return proxy.GetProxyURL();
}
