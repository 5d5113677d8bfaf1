// Helpers the fuzz targets share: the abort that makes a broken rule a finding, and the
// seed writer behind KD_WRITE_SEEDS (a target run with it set to a folder writes its
// seeds there, made by the code's own writers, and exits).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/base/KDException.h"

namespace fuzzsupport {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

inline void WriteSeed(const char* folder, const char* name, std::string_view bytes) {
  const std::string path = std::string(folder) + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fclose(f) == 0);
}

// For LLVMFuzzerInitialize: with KD_WRITE_SEEDS set, writes the seeds and exits.
inline void WriteSeedsWhenAsked(void (*writeSeeds)(const char* folder)) {
  if (const char* folder = std::getenv("KD_WRITE_SEEDS")) {
    writeSeeds(folder);
    std::exit(0);
  }
}

// Runs work that reads fuzzed input: true when it succeeds, false when it refuses the input
// with a KDException of that code; any other outcome is a finding.
template <class F>
bool SucceedsOrRefuses(int code, F&& work) {
  try {
    work();
    return true;
  } catch (KDException& e) {
    Check(e.code == code);
    return false;
  } catch (...) {
    std::abort();
  }
}

}  // namespace fuzzsupport
