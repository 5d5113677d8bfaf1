/*
 * Works out what one refresh should change from the link values, the service's flags and the
 * little state kept between calls. Update returns early while the link is unusable or nothing is
 * configured, which leaves the idle clock and the online flag as they were.
 */
#include "monitor/main/MainWindowStatus.h"

RowVisibility WantedRows(const LinkState& link) {
  RowVisibility rows;
  rows.connecting = !link.sessionReady && link.takenOver != 1 && !link.stalled;
  rows.displaced = link.everConnected && !link.sessionReady && link.takenOver == 1;
  rows.stalled = link.stalled;
  rows.backupInfo = link.sessionReady;
  return rows;
}

MainWindowStatus::Tick MainWindowStatus::Update(const LinkState& link, bool isConfigured, bool isOnline, bool isActive,
                                                int64_t now) {
  Tick tick;
  tick.rows = WantedRows(link);
  tick.linkUsable = link.connected && link.sessionReady;
  if (!tick.linkUsable) {
    tick.iconState = status_icon::kConnecting;
    return tick;
  }
  tick.pulseStalledGauge = link.stalled;
  if (!isConfigured) return tick;
  tick.configured = true;

  backgroundActive_ = isActive;
  if (backgroundActive_) {
    idleSince_ = 0;
    tick.requestFastPolling = true;
  } else {
    if (idleSince_ == 0) idleSince_ = now;
    // With a delay of 60 and idleSince_ at 1000, quitting is requested from 1060 on, at each tick
    // until activity resets the clock; a delay of 0 turns this off.
    if (exitDelay_ != 0 && idleSince_ + exitDelay_ <= now) tick.requestQuit = true;
  }

  if (isOnline) {
    // onlineShown_ starts true, so a first online tick reports no change.
    if (!onlineShown_) {
      onlineShown_ = true;
      tick.showOnline = true;
    }
    // Activity hides an unseen failure only while it lasts.
    tick.iconState = backgroundActive_ ? status_icon::kActive
                     : unseenFailure_  ? status_icon::kError
                                       : status_icon::kNormal;
  } else {
    tick.iconState = status_icon::kOffline;
    if (onlineShown_) {
      onlineShown_ = false;
      tick.showOffline = true;
    }
  }
  tick.updateBackupInfo = true;
  return tick;
}

std::string MainWindowTitle(bool standalone, const std::string& computerName) {
  std::string title = "Kestrel Disk Server Edition Activity Monitor";
  if (standalone) title += " - Standalone";
  return title + " - " + computerName;
}
