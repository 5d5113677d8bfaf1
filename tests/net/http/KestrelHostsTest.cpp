/*
 * Checks how a gateway host name is built from a bucket name and a server count: a lower-case
 * region suffix other than "us" becomes a prefix, and a hash that ignores case picks the server
 * number.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "foundation/base/KestrelHash.h"
#include "net/http/KestrelHosts.h"

namespace {

const std::string kHex32 = "0123456789abcdef0123456789abcdef";

TEST(KestrelHosts, GatewayHostFollowsRegionAndNameHash) {
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.gatewayDomain = ".gw.test";
  KestrelHosts::Set(hosts);
  const std::string us = "kd2-" + kHex32 + "-us/Photos";
  const std::string eu = "kd2-" + kHex32 + "-EU";  // the region is read as written: not "eu"
  const std::string euLower = "kd2-" + kHex32 + "-eu";
  // The server number ignores case: the name in capitals lands on the same server.
  std::string upper = us;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const unsigned n = HashStringNoCase(us.c_str(), 40);
  EXPECT_EQ(std::string(MakeGatewayHostName(us.c_str(), 40).View()), "s" + std::to_string(n) + ".gw.test");
  EXPECT_EQ(std::string(MakeGatewayHostName(upper.c_str(), 40).View()), "s" + std::to_string(n) + ".gw.test");
  EXPECT_EQ(std::string(MakeGatewayHostName(euLower.c_str(), 40).View()),
            "eu-s" + std::to_string(HashStringNoCase(euLower.c_str(), 40)) + ".gw.test");
  // The capital "EU" gets no "eu-" prefix, so the name starts with the server part.
  EXPECT_EQ(MakeGatewayHostName(eu.c_str(), 40).View().substr(0, 1), "s");
  // A count of 0 must give server 0 rather than divide by zero.
  EXPECT_EQ(std::string(MakeGatewayHostName(us.c_str(), 0).View()), "s0.gw.test");
  // Drops the test domain, so the last check sees the default one; with one server the number can
  // only be 0.
  KestrelHosts::Reset();
  EXPECT_EQ(std::string(MakeGatewayHostName(us.c_str(), 1).View()), "s0.gateway.kestreldisk.com");
}

}  // namespace
