/*
 * Decides whether a new connection may stay, by counting the open ones in an object shared by the
 * process. Current works out the limits afresh on each call, so a changed setting holds from the
 * next Admit. Admit counts a connection either as ordinary, also under its peer, or as privileged,
 * in the total alone. Each admitted connection must be given back once through Release, with the
 * same peer and flag, or the counts drift.
 */
#include "davserver/DAVConnectionLimits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

KestrelSetting connectionsPerUserSetting("connectionsPerUser", "64");
KestrelSetting descriptorReserveSetting("descriptorReserve", "256");
KestrelSetting adminConnectionRoomSetting("adminConnectionRoom", "32");

namespace {

// Text that does not start with a number, or starts with a negative one, gives the setting's
// default; 0 is accepted.
int64_t NonNegative(const KestrelSetting& setting) {
  const CStr text = setting.Get();
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || value < 0) return std::strtoll(setting.Default(), nullptr, 10);
  return value;
}

}  // namespace

DAVConnectionLimits& DAVConnectionLimits::Process() {
  // Never destroyed: connections may be deleted late in the process's end.
  static DAVConnectionLimits* const limits = new DAVConnectionLimits();
  return *limits;
}

DAVConnectionLimits::Limits DAVConnectionLimits::Current() {
  Limits limits;
  rlimit descriptors{};
  limits.descriptors = getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
                           ? int64_t(std::min<rlim_t>(descriptors.rlim_cur, rlim_t(INT32_MAX)))
                           : int64_t(INT32_MAX);
  // With 1024 descriptors and the default settings, reserve is 256 and room is min(32, 768 / 4) =
  // 32. Admit's budget is then 768, and ordinary connections stop at 736.
  limits.reserve = std::min(NonNegative(descriptorReserveSetting), limits.descriptors / 4);
  limits.room = std::min(NonNegative(adminConnectionRoomSetting), (limits.descriptors - limits.reserve) / 4);
  limits.perPeer = NonNegative(connectionsPerUserSetting);
  return limits;
}

DAVConnectionLimits::Verdict DAVConnectionLimits::Admit(int64_t peer, int fd, const std::function<bool()>& privileged,
                                                        bool& countedPrivileged) {
  countedPrivileged = false;
  const Limits limits = Current();
  const int64_t budget = limits.descriptors - limits.reserve;
  if (fd >= budget) return kNoDescriptors;
  const int64_t ordinaryBudget = budget - limits.room;
  Verdict verdict;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (total_ >= budget) return kNoDescriptors;
    const auto mine = held_.find(peer);
    const int held = mine == held_.end() ? 0 : mine->second;
    if (fd >= ordinaryBudget || ordinary_ >= ordinaryBudget) {
      verdict = kOrdinaryFull;
    } else if (held >= limits.perPeer) {
      verdict = kPeerFull;
    } else {
      held_[peer]++;
      ordinary_++;
      total_++;
      return kAdmitted;
    }
  }
  // Outside the lock: the answer may take a look-up in the user database.
  if (!privileged || !privileged()) return verdict;
  std::lock_guard<std::mutex> guard(lock_);
  // Other threads may have been admitted while the lock was free, so the total is tested again.
  if (total_ >= budget) return kNoDescriptors;
  total_++;
  countedPrivileged = true;
  return kAdmitted;
}

void DAVConnectionLimits::Release(int64_t peer, bool countedPrivileged) {
  std::lock_guard<std::mutex> guard(lock_);
  total_--;
  if (countedPrivileged) return;
  ordinary_--;
  const auto mine = held_.find(peer);
  // Erasing at zero keeps held_ to the peers that have connections.
  if (mine != held_.end() && --mine->second <= 0) held_.erase(mine);
}

int DAVConnectionLimits::Held(int64_t peer) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto mine = held_.find(peer);
  return mine == held_.end() ? 0 : mine->second;
}

int DAVConnectionLimits::Total() const {
  std::lock_guard<std::mutex> guard(lock_);
  return total_;
}
