// Shared by the network tests: a fixture that keeps every request of the process on
// 127.0.0.1 and leaves the process-wide online checker idle after each test, and small
// helpers for stand-in replies. Used from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/base/KDException.h"
#include "tests/support/HttpStandin.h"

class NetTest : public ::testing::Test {
 protected:
  // Points the online-check host at a closed loopback port (so a transport failure's
  // retry thread never leaves the machine).
  void SetUp() override;
  // Stops the online checker's thread, restores the host settings and the debug level.
  void TearDown() override;
};

// A NetTest with one plain HttpStandin for the whole suite, cleared before each test.
class StandinNetTest : public NetTest {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<HttpStandin>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    NetTest::SetUp();
    server_->Clear();
  }
  // "127.0.0.1:<port>" of the stand-in.
  static std::string Host() { return "127.0.0.1:" + std::to_string(server_->Port()); }

  static inline std::unique_ptr<HttpStandin> server_;
};

// A NetTest with the test CA and one HTTPS HttpStandin for the whole suite; before each
// test the stand-in is cleared and the CA trusted.
class TLSStandinNetTest : public NetTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // The extra CA bundle of every HTTPS client ("" for none).
  static void TrustBundle(const std::string& path);
  static std::string Host() { return "127.0.0.1:" + std::to_string(server_->Port()); }

  static inline std::unique_ptr<TestCA> ca_;
  static inline std::unique_ptr<HttpStandin> server_;
};

// Percent-encodes every byte but letters and digits (for stand-in query values).
std::string QueryEscape(const std::string& text);

// The code of the KDException that body throws; 0 when it throws none.
template <class F>
int ThrownCode(F&& body, KDException* caught = nullptr) {
  try {
    body();
  } catch (const KDException& e) {
    if (caught) *caught = e;
    return e.code;
  }
  return 0;
}
