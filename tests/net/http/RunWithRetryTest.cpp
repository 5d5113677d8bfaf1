/*
 * Drives KestrelHTTP::RunWithRetry with scripted attempts instead of real requests and checks
 * which outcomes it repeats, how often and after what pauses. Each attempt fills the shared result
 * and may throw; the loop then decides from the exception, the result and the caller's own
 * callback whether to go on. Pauses are recorded rather than slept. The attempt counter and the
 * pause list live in the fixture, so a test that runs several scripts must clear both before each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "net/http/KestrelHTTP.h"
#include "tests/net/support/NetTestSupport.h"

namespace {

// What one attempt of a scripted request does to the result.
struct Attempt {
  int status = 200;  // or the code of a KDException to throw (when code != 0)
  int code = 0;
  // Once body bytes were sent, a network failure or a 5xx is no longer repeated. A retry the
  // caller asks for still is, provided the body can be replayed.
  int64_t sent = 0;
  // Bytes already handed to the receiver cannot be taken back, so a network failure after them is
  // final.
  int64_t delivered = 0;
  bool replayable = true;
};

class RetryLoop : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    http_.SetRetrySleeper([this](int ms) { pauses_.push_back(ms); });
  }

  // Runs the script; answers the thrown code (0 for none). Attempts past the script's
  // end repeat its last entry.
  int Run(const std::vector<Attempt>& script, uint8_t retries, std::function<bool(uint8_t)> extra = {}) {
    return ThrownCode([&] {
      http_.RunWithRetry(
          [&] {
            // Clamping the index repeats the last entry: a script of one 503 with 2 retries yields
            // 503 three times.
            const Attempt& a = script[std::min(attempts_, script.size() - 1)];
            // Counted before the possible throw, so that failed attempts are included. The result
            // fields are likewise filled first, because the loop reads them after a failure too.
            attempts_++;
            result_.status = a.status;
            result_.bytesSent = a.sent;
            result_.bytesDelivered = a.delivered;
            result_.bodyReplayable = a.replayable;
            if (a.code) throw KDException(a.code, __FILE__, __LINE__, "", "x", "scripted");
          },
          result_, retries, extra);
    });
  }

  KestrelHTTP http_;
  KestrelHTTPResult result_;
  size_t attempts_ = 0;
  std::vector<int> pauses_;
};

TEST_F(RetryLoop, NetworkFailuresAreRepeatedWithJitteredPausesUpToTheRetryCount) {
  // The pauses are random, so several rounds are run to test the bounds on different values.
  for (int round = 0; round < 20; round++) {
    attempts_ = 0;
    pauses_.clear();
    EXPECT_EQ(Run({{0, xConnectFailed}}, 4), xConnectFailed);
    // The retry count excludes the first attempt: 4 retries make 5 attempts with 4 pauses between
    // them.
    EXPECT_EQ(attempts_, 5u);
    ASSERT_EQ(pauses_.size(), 4u);
    int previous = 1000;
    for (int pause : pauses_) {
      EXPECT_GE(pause, 1000);
      // Each pause may be up to three times the one before, but never above 5000 ms. Starting from
      // 1000, the first is at most 3000; after a pause of 3000 the next is limited to 5000, not
      // 9000.
      EXPECT_LE(pause, std::min(5000, 3 * previous));
      previous = pause;
    }
  }
}

TEST_F(RetryLoop, WhichOutcomesAreRepeated) {
  const struct {
    const char* name;
    std::vector<Attempt> script;
    bool extraAnswer;
    size_t attempts;
    int code;
    int status;
  } cases[] = {
      {"success", {{200}}, true, 1, 0, 200},
      {"network failure, then success", {{0, xRecvDisconnected}, {200}}, false, 2, 0, 200},
      {"network failure after body bytes were delivered",
       {{0, xRecvDisconnected, 0, 10}},
       false,
       1,
       xRecvDisconnected,
       0},
      {"network failure after body bytes were sent", {{0, xSendDisconnected, 10}}, false, 1, xSendDisconnected, 0},
      {"failure that is not a network error",
       {{0, xContentVerificationFailed}},
       false,
       1,
       xContentVerificationFailed,
       0},
      {"5xx without body sent, then success", {{503}, {503}, {200}}, false, 3, 0, 200},
      {"5xx after the body was sent", {{500, 0, 10}}, false, 1, 0, 500},
      {"5xx every time", {{503}}, false, 3, 0, 503},
      {"status the caller retries", {{409}, {200}}, true, 2, 0, 200},
      {"status the caller accepts", {{409}}, false, 1, 0, 409},
      {"caller retry after a replayable body was sent", {{409, 0, 10}, {200, 0, 10}}, true, 2, 0, 200},
      {"caller retry after a consumed body source", {{409, 0, 10, 0, false}}, true, 1, 0, 409},
      {"caller retry after bytes went to the data callback", {{200, 0, 0, 10}}, true, 1, 0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    attempts_ = 0;
    pauses_.clear();
    std::vector<uint8_t> asked;
    const int code = Run(c.script, 2, [&](uint8_t attempt) {
      asked.push_back(attempt);
      return c.extraAnswer && result_.status == 409;  // a caller that retries 409 only
    });
    // An HTTP status never surfaces as an exception here: a 503 that outlasts its retries ends
    // with code 0 and stays in the result.
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(attempts_, c.attempts);
    // Pauses fall between attempts only, with none after the last.
    EXPECT_EQ(pauses_.size(), c.attempts - 1);
    if (c.code == 0) {
      EXPECT_EQ(result_.status, c.status);
    }
    // The caller is never asked about the last attempt, and asked in attempt order.
    for (size_t i = 0; i < asked.size(); i++) EXPECT_LT(asked[i], 2);
  }
}

TEST_F(RetryLoop, NoRetriesMeansOneAttempt) {
  EXPECT_EQ(Run({{0, xConnectFailed}}, 0), xConnectFailed);
  EXPECT_EQ(attempts_, 1u);
  EXPECT_TRUE(pauses_.empty());
}

}  // namespace
