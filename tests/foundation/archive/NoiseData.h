// Bytes that deflate cannot shrink (xorshift), for the archive tests. Header only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string NoiseData(size_t size, uint64_t seed = 88172645463325252ull) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i++) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    data[i] = static_cast<char>(seed);
  }
  return data;
}
