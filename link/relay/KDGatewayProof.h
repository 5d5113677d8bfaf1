// The proofs that let a monitor and a service on the relay trust each other: each signs,
// with the account's key, a SHA-256 digest of a fixed tag, both party addresses (the
// signer's view: its own address first for the service's proof, the monitor's first for
// the monitor's) and the other side's random bytes. A signature made for one pair of
// parties verifies for no other pair, so a party that relays a challenge between two
// others gains nothing. Formats: docs/relay-service.md. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/transport/KDGatewayAddress.h"

// The monitor proves that it holds the account key: the service's challenge.
inline constexpr char kMonitorProofTag[] = "kestrel-relay-monitor-proof-1";
// The service proves the same: the monitor's nonce.
inline constexpr char kServiceProofTag[] = "kestrel-relay-service-proof-1";
constexpr size_t kProofDigestLength = 32;

// SHA-256 over the tag (with its terminating zero), monitor, service and the bytes.
void GatewayProofDigest(const char* tag, const KDGatewayAddress& monitor, const KDGatewayAddress& service,
                        const uint8_t* bytes, size_t length, uint8_t digest[kProofDigestLength]);
