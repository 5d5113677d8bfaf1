// The process's connection limits at their edges: the descriptor that reaches into the
// reserve is refused to everyone, the one that reaches into the administrators' room to
// ordinary peers only, a peer's share is its own, a privileged peer is asked for only
// when a limit bites, and a released connection frees its place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "davserver/DAVConnectionLimits.h"
#include "foundation/base/KestrelSetting.h"

namespace {

using Verdict = DAVConnectionLimits::Verdict;

TEST(DAVConnectionLimits, EdgesOfTheReserveTheRoomAndAPeersShare) {
  ScopedKestrelSetting reserve(descriptorReserveSetting, "100");
  ScopedKestrelSetting room(adminConnectionRoomSetting, "10");
  ScopedKestrelSetting perUser(connectionsPerUserSetting, "3");
  const DAVConnectionLimits::Limits limits = DAVConnectionLimits::Current();
  ASSERT_GE(limits.descriptors, 1024) << "the reserve and room are capped on a smaller limit";
  ASSERT_EQ(limits.reserve, 100);
  ASSERT_EQ(limits.room, 10);
  const int budget = int(limits.descriptors - limits.reserve);  // the first descriptor kept
  const int roomStart = budget - 10;                            // the first one for administrators only

  struct Case {
    const char* name;
    int64_t peer;
    int fd;
    bool privileged;
    Verdict verdict;
    bool asked;  // whether the privilege was asked for
  };
  const Case cases[] = {
      {"an ordinary peer's first", 1000, 10, false, DAVConnectionLimits::kAdmitted, false},
      {"its second", 1000, 11, false, DAVConnectionLimits::kAdmitted, false},
      {"its third, the last below the room", 1000, roomStart - 1, false, DAVConnectionLimits::kAdmitted, false},
      {"its fourth: past its share", 1000, 12, false, DAVConnectionLimits::kPeerFull, true},
      {"another peer, in the room", 1001, roomStart, false, DAVConnectionLimits::kOrdinaryFull, true},
      {"an administrator, in the room", 0, roomStart, true, DAVConnectionLimits::kAdmitted, true},
      {"an administrator, the last before the reserve", 0, budget - 1, true, DAVConnectionLimits::kAdmitted, true},
      {"an administrator, in the reserve", 0, budget, true, DAVConnectionLimits::kNoDescriptors, false},
      {"an unknown peer", -1, 13, false, DAVConnectionLimits::kAdmitted, false},
  };
  DAVConnectionLimits limitsUnderTest;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    bool countedPrivileged = true;
    const Verdict verdict = limitsUnderTest.Admit(
        c.peer, c.fd,
        [&] {
          asked = true;
          return c.privileged;
        },
        countedPrivileged);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(countedPrivileged, verdict == DAVConnectionLimits::kAdmitted && c.asked);
  }
  EXPECT_EQ(limitsUnderTest.Held(1000), 3);
  EXPECT_EQ(limitsUnderTest.Held(0), 0) << "privileged connections take no share";
  EXPECT_EQ(limitsUnderTest.Total(), 6);

  // One of the peer's connections closed: it may take another.
  limitsUnderTest.Release(1000, false);
  bool countedPrivileged = true;
  EXPECT_EQ(limitsUnderTest.Admit(1000, 12, nullptr, countedPrivileged), DAVConnectionLimits::kAdmitted);
  EXPECT_FALSE(countedPrivileged);
  EXPECT_EQ(limitsUnderTest.Admit(1000, 12, nullptr, countedPrivileged), DAVConnectionLimits::kPeerFull);
  limitsUnderTest.Release(0, true);
  EXPECT_EQ(limitsUnderTest.Held(1000), 3);
  EXPECT_EQ(limitsUnderTest.Total(), 5);
}

}  // namespace
