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

namespace {

const struct {
  const char* label;
  ProxyType type;
} kProxyChoices[kProxyChoiceCount] = {
    {"HTTP/1.1", kProxyHTTP},   {"HTTP/1.0", kProxyHTTP10}, {"SOCKS4", kProxySOCKS4},
    {"SOCKS4A", kProxySOCKS4A}, {"SOCKS5", kProxySOCKS5},   {"SOCKS5 (send hostnames)", kProxySOCKS5Hostname},
};

}  // namespace

const char* ProxyChoiceLabel(int choice) {
  return choice >= 0 && choice < kProxyChoiceCount ? kProxyChoices[choice].label : "";
}

ProxyType ProxyTypeFromChoice(int choice) {
  return choice >= 0 && choice < kProxyChoiceCount ? kProxyChoices[choice].type : kProxyHTTP;
}

int ProxyChoiceFromType(int type) {
  for (int i = 0; i < kProxyChoiceCount; i++) {
    if (kProxyChoices[i].type == type) return i;
  }
  return 0;
}
