#include <gtest/gtest.h>

#include <string>

#include "config/KDConfiguration.h"
#include "tests/config/ConfigTestSupport.h"

namespace {

TEST(ProxyURL, TheTextFollowsEnabledTypeAndCredentials) {
  const struct {
    bool enabled;
    int type;
    const char* server;
    const char* user;
    const char* password;
    const char* url;
  } cases[] = {
      {true, kProxySOCKS5, "proxy:1080", "", "", "socks5://proxy:1080"},
      {true, kProxyHTTP, "proxy", "bob", "s3cret", "http://bob:s3cret@proxy"},
      {true, kProxySOCKS5Hostname, "p:1", "bob", "", "socks5hn://bob:@p:1"},
      {true, 99, "proxy", "", "", "://proxy"},  // a type without a name
      {false, kProxySOCKS5, "proxy:1080", "bob", "s3cret", ""},
  };
  for (const auto& c : cases) {
    ConfigProxyServer proxy("proxyServer");
    proxy.enabled.Set(c.enabled);
    proxy.proxyType.Set(static_cast<ProxyType>(c.type));
    proxy.proxyServer.Set(c.server);
    proxy.userName.Set(c.user);
    proxy.password.Set(c.password);
    EXPECT_EQ(Str(proxy.GetProxyURL()), c.url);
  }
}

TEST(ProxyURL, SettingATextAndReadingItBack) {
  const struct {
    const char* text;
    int type;
    const char* server;
    const char* user;
    const char* password;
    const char* back;  // GetProxyURL afterwards
  } cases[] = {
      {"http://proxy:8080", kProxyHTTP, "proxy:8080", "", "", "http://proxy:8080"},
      {"socks4a://p", kProxySOCKS4A, "p", "", "", "socks4a://p"},
      {"http10://u:p@h:1", kProxyHTTP10, "h:1", "u", "p", "http10://u:p@h:1"},
      // The password runs from the first ':' to the last '@'.
      {"socks5://u:p:a@ss@h", kProxySOCKS5, "h", "u", "p:a@ss", "socks5://u:p:a@ss@h"},
      {"proxy:3128", kProxyHTTP, "proxy:3128", "", "", "http://proxy:3128"},
      {"ftp://proxy", kProxyHTTP, "proxy", "", "", "http://proxy"},
      // No ':' before the last '@': all of it is the user name.
      {"http://user@h:8080", kProxyHTTP, "h:8080", "user", "", "http://user:@h:8080"},
      {"@h", kProxyHTTP, "h", "", "", "http://h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ConfigProxyServer proxy("proxyServer");
    proxy.SetProxyURL(c.text);
    EXPECT_TRUE(proxy.enabled.value);
    EXPECT_EQ(int(proxy.proxyType.value), c.type);
    EXPECT_EQ(Str(proxy.proxyServer.value), c.server);
    EXPECT_EQ(Str(proxy.userName.value), c.user);
    EXPECT_EQ(Str(proxy.password.value), c.password);
    EXPECT_EQ(Str(proxy.GetProxyURL()), c.back);
  }
}

TEST(ProxyURL, TheEmptyTextDisablesAndKeepsTheTypeAndSettersMarkOnlyChanges) {
  ConfigProxyServer proxy("proxyServer");
  proxy.SetProxyURL("socks5://u:p@h");
  ConfigProxyServer copy(proxy, false);
  copy.SetProxyURL("socks5://u:p@h");
  EXPECT_FALSE(copy.IsModified());
  copy.SetProxyURL("socks5://u:q@h");
  EXPECT_TRUE(copy.password.modified);
  EXPECT_FALSE(copy.userName.modified);

  proxy.SetProxyURL("");
  EXPECT_FALSE(proxy.enabled.value);
  EXPECT_EQ(proxy.proxyType.value, kProxySOCKS5);
  EXPECT_EQ(Str(proxy.proxyServer.value) + Str(proxy.userName.value) + Str(proxy.password.value), "");
  EXPECT_EQ(Str(proxy.GetProxyURL()), "");
  proxy.SetProxyURL(nullptr);
  EXPECT_FALSE(proxy.enabled.value);
}

}  // namespace
