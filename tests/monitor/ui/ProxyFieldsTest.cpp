// The proxy dialog's fields and the proxy text they stand for, credentials included.
#include <gtest/gtest.h>

#include <iterator>

#include "monitor/ui/ProxyFields.h"

namespace {

TEST(ProxyFields, FromURL) {
  const struct {
    const char* url;
    const char* server;
    const char* user;
    const char* password;
  } cases[] = {
      {"", "", "", ""},
      {"http://proxy.example:3128", "proxy.example:3128", "", ""},
      {"socks5://ann:s3cret@proxy.example:1080", "proxy.example:1080", "ann", "s3cret"},
      {"http://ann:p@ss@proxy.example", "proxy.example", "ann", "p@ss"},
      {"proxy.example", "proxy.example", "", ""},
      {"http://ann@proxy.example", "proxy.example", "ann", ""},
  };
  for (const auto& c : cases) {
    const ProxyFields f = ProxyFieldsFromURL(c.url);
    EXPECT_STREQ(f.server.c_str(), c.server) << c.url;
    EXPECT_STREQ(f.userName.c_str(), c.user) << c.url;
    EXPECT_STREQ(f.password.c_str(), c.password) << c.url;
  }
}

TEST(ProxyFields, ToURL) {
  const struct {
    ProxyFields fields;
    const char* url;
  } cases[] = {
      {{"", "ann", "s3cret"}, ""},  // no server: no proxy, whatever else is typed
      {{"proxy.example:3128", "", ""}, "http://proxy.example:3128"},
      {{"proxy.example:3128", "ann", "s3cret"}, "http://ann:s3cret@proxy.example:3128"},
      {{"proxy.example", " ann ", " pw "}, "http:// ann : pw @proxy.example"},  // as typed
  };
  for (const auto& c : cases) EXPECT_STREQ(ProxyURLFromFields(c.fields).c_str(), c.url) << c.url;
}

TEST(ProxyFields, RoundTripKeepsEverythingButTheType) {
  const ProxyFields f = ProxyFieldsFromURL("socks5://ann:s3cret@proxy.example:1080");
  EXPECT_STREQ(ProxyURLFromFields(f).c_str(), "http://ann:s3cret@proxy.example:1080");
}

// Each choice of the proxy-type box stands for its own type, and the type written into
// the proxy text shows the same choice again.
TEST(ProxyFields, EachChoiceHasItsOwnType) {
  const struct {
    const char* label;
    ProxyType type;
    const char* scheme;
  } cases[] = {
      {"HTTP/1.1", kProxyHTTP, "http"},   {"HTTP/1.0", kProxyHTTP10, "http10"},
      {"SOCKS4", kProxySOCKS4, "socks4"}, {"SOCKS4A", kProxySOCKS4A, "socks4a"},
      {"SOCKS5", kProxySOCKS5, "socks5"}, {"SOCKS5 (send hostnames)", kProxySOCKS5Hostname, "socks5hn"},
  };
  ASSERT_EQ(int(std::size(cases)), kProxyChoiceCount);
  for (int choice = 0; choice < kProxyChoiceCount; choice++) {
    const auto& c = cases[choice];
    EXPECT_STREQ(ProxyChoiceLabel(choice), c.label);
    EXPECT_EQ(ProxyTypeFromChoice(choice), c.type) << c.label;
    EXPECT_STREQ(ProxyTypeName(ProxyTypeFromChoice(choice)), c.scheme) << c.label;
    EXPECT_EQ(ProxyChoiceFromType(c.type), choice) << c.label;
    EXPECT_EQ(ProxyChoiceFromType(ProxyTypeFromName(c.scheme)), choice) << c.label;
  }
  // Outside the list: the first choice and the default type.
  for (int bad : {-1, kProxyChoiceCount, 99}) {
    EXPECT_STREQ(ProxyChoiceLabel(bad), "");
    EXPECT_EQ(ProxyTypeFromChoice(bad), kProxyHTTP);
    EXPECT_EQ(ProxyChoiceFromType(bad), 0);
  }
}

}  // namespace
