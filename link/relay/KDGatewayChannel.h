// KDGatewayChannel: a named channel of the relay that the connection has joined: its
// party address and state (1 alone, 2 with others). Kept in the connection's channel
// list, under that list's lock.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"
#include "link/transport/KDGatewayAddress.h"

struct KDGatewayChannel : public KestrelListNode<1> {
  static constexpr int kStateAlone = 1;
  static constexpr int kStateShared = 2;

  KDGatewayAddress address;
  CStr name;
  int state = kStateAlone;
};
