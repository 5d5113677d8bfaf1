// The proxy dialog's fields and the proxy text they stand for, credentials included.
#include <gtest/gtest.h>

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

}  // namespace
