// KDGatewayAddress: the 16-byte address of a party or channel on the relay. The empty
// address is all zero. A plain value; copies are independent.
#pragma once

#include <cstdint>
#include <cstring>

struct KDGatewayAddress {
  uint8_t bytes[16] = {};

  bool IsEmpty() const {
    for (uint8_t b : bytes)
      if (b) return false;
    return true;
  }
  bool operator==(const KDGatewayAddress& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
};
