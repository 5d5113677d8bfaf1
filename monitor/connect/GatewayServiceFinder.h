// The rules of the relay service panel without its windows: finding the services that
// answer on the account's relay channels (the matchmaker messages of class 3), the list
// the user picks from (filter, placeholder row, when "Connect" may be pressed), and the
// "Channel lost." box shown one at a time.
//
// Threads: GatewayServiceFinder::HandleMessage runs on the relay connection's receive
// thread, everything else on the user-interface thread; the services are guarded by
// the finder's lock. GatewayServiceListModel and ChannelLostNotice belong to the
// user-interface thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/CStr.h"
#include "link/transport/KDGatewayAddress.h"

class ECCKeyManager;
class KDGatewayMessage;

// One service that accepted the monitor's proof.
struct AvailableParty {
  KDGatewayAddress address;
  CStr name;
  CStr hostName;
  CStr ip;
  int64_t lastSeen = 0;  // seconds
};

class GatewayServiceFinder {
 public:
  static constexpr int kOperationHello = 8;
  static constexpr int kOperationAnnounce = 9;
  static constexpr int kOperationSignature = 10;
  static constexpr int kOperationVerdict = 11;
  static constexpr int64_t kSilenceSeconds = 30;

  // Sends a class 3 message with that operation and contents to the party.
  using Sender = std::function<void(const KDGatewayAddress& to, int operation, const CStr& contents)>;

  // keys: the process-wide account keys (the one private key signs the challenges);
  // self: this monitor's own relay address.
  GatewayServiceFinder(std::shared_ptr<ECCKeyManager> keys, const KDGatewayAddress& self, std::function<int64_t()> now);

  // One received class 3 message. An announcement of a service not yet listed is
  // answered with the monitor's proof over its challenge (KDGatewayProof.h) and a new
  // random nonce. A verdict "verified" true lists the service only when its
  // "serviceSignature" proves, over that nonce and the two addresses, that it holds an
  // account key. Answers true when a service was added (the panel then posts "parties
  // changed"). Malformed contents, a challenge that is not 32 hexadecimal characters, a
  // failed signing and a missing or wrong service proof throw (the message is dropped).
  bool HandleMessage(const KDGatewayMessage& message, const Sender& send);
  // Drops services silent for more than kSilenceSeconds; true when any went.
  bool RemoveSilent();
  std::vector<AvailableParty> Services() const;

 private:
  std::shared_ptr<ECCKeyManager> keys_;
  const KDGatewayAddress self_;
  std::function<int64_t()> now_;
  mutable std::mutex lock_;
  std::vector<AvailableParty> services_;  // guarded by lock_
  // The nonce sent to each challenged party, until its verdict.
  std::vector<std::pair<KDGatewayAddress, std::array<uint8_t, 16>>> nonces_;  // guarded by lock_
};

// The list box's rows: the services whose name holds the filter (ignoring case), or one
// grey placeholder row "Searching..." when none is visible.
class GatewayServiceListModel {
 public:
  static constexpr const char* kPlaceholder = "Searching...";

  // Takes the services unless their addresses are those held already; true when the
  // visible rows changed.
  bool SetParties(const std::vector<AvailableParty>& parties);
  // true when the visible rows changed.
  bool ApplyFilter(const std::string& filter);

  bool ShowsPlaceholder() const { return visible_.empty(); }
  // Rows the list shows (1 for the placeholder).
  int ItemCount() const { return visible_.empty() ? 1 : int(visible_.size()); }
  // Column 0 the name, 1 the IP address, 2 the host name; the placeholder's text in
  // every column of its row.
  std::string ItemText(int row, int column) const;
  // The service of a visible row; null for the placeholder.
  const AvailableParty* Party(int row) const;
  // The row selected by itself: the only visible row, else -1.
  int AutoSelectedRow() const { return visible_.size() == 1 ? 0 : -1; }
  // "Connect" is enabled for a selected row that holds a service; never for the
  // placeholder, also when services are known but all filtered out.
  bool ConnectEnabled(int selectedRow) const { return Party(selectedRow) != nullptr; }

 private:
  std::vector<AvailableParty> parties_;
  std::string filter_;
  std::vector<int> visible_;  // indexes into parties_
};

// The list box's column widths for its client width: the usable width is the client
// width less twice the border width and 6 pixels, less the vertical scroll bar's width
// when one shows (0 otherwise); "Client" takes 60 % of it, "IP Address" and "Host Name"
// 20 % each, cut to whole pixels. A metric the toolkit does not know (negative) counts
// as 0, and no column is narrower than 0.
std::array<int, 3> ServiceListColumnWidths(int clientWidth, int borderWidth, int scrollBarWidth);

// The "Channel lost." box: while one is open, a later tick shows no other.
class ChannelLostNotice {
 public:
  static constexpr const char* kText = "Channel lost.";
  static constexpr const char* kCaption = "Message";
  // Runs show unless a box is already open; answers whether it ran.
  bool Show(const std::function<void()>& show);

 private:
  bool open_ = false;
};

class IKDGatewayCaller;

// "Connect": the relay transport to the party becomes current first, then the
// application is told (tellApplication with the service's name).
void ConnectToService(const AvailableParty& party, IKDGatewayCaller* connection,
                      const std::function<void(const CStr& name)>& tellApplication);
