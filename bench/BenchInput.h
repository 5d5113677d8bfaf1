// Seeded inputs of the packing and chunking benchmarks: kind 0 is random bytes
// (incompressible), kind 1 a text of common words (about a third after deflate), kind 2
// zeros (a preallocated or sparse region: no block boundary at all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace benchinput {

inline uint64_t Next(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Fills d with n bytes of the kind, the same bytes for the same n on every run.
inline void Fill(std::string& d, size_t n, int kind) {
  d.assign(n, '\0');
  uint64_t state = 42;
  if (kind == 2) return;
  if (kind == 0) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const uint64_t v = Next(state);
      std::memcpy(&d[i], &v, 8);
    }
    return;
  }
  static const char* const kWords[] = {
      "the",  "of",      "and",   "to",    "in",      "a",       "is",     "that",   "for",   "it",
      "as",   "was",     "with",  "be",    "by",      "on",      "not",    "he",     "this",  "are",
      "or",   "his",     "from",  "at",    "which",   "but",     "have",   "an",     "had",   "they",
      "you",  "were",    "their", "one",   "all",     "we",      "can",    "her",    "has",   "there",
      "been", "if",      "more",  "when",  "will",    "would",   "who",    "so",     "no",    "backup",
      "file", "vault",   "block", "chunk", "storage", "restore", "folder", "online", "disk",  "server",
      "2024", "version", "data",  "bytes", "user",    "time",    "system", "error",  "copy",  "key",
      ".\n",  ",",       "\n\n",  "(",     ")",       "42",      "record", "table",  "index", "value"};
  size_t at = 0;
  while (at < n) {
    const char* w = kWords[Next(state) % (sizeof kWords / sizeof *kWords)];
    for (const char* p = w; *p && at < n; p++) d[at++] = *p;
    if (at < n) d[at++] = ' ';
  }
}

}  // namespace benchinput
