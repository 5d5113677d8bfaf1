// The per-request text encoders against strong references on the same inputs: XMLEncode
// against a run-based std::string escaper with the same UTF-8 check, Base64 against
// OpenSSL's EVP block coder, hex against a table-driven encoder. Arg 0 is a short text
// (an object name), arg 1 a 4 KB body with many characters to escape, arg 2 a 4 KB body
// with none.
// kd-bench-pair: BM_XMLEncode BM_RunXMLEscape
// kd-bench-pair: BM_Base64Encode BM_EVPEncodeBlock
// kd-bench-pair: BM_Base64Decode BM_EVPDecodeBlock
// kd-bench-pair: BM_HexEncode BM_TableHex

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLText.h"

namespace {

// Times each encoder and its reference on identical bytes: every benchmark takes its text from
// Sample, picked by the Arg, before its loop starts, so the loop holds just the conversion and the
// making and freeing of its result. Each result passes through DoNotOptimize so that the work is
// kept. The byte rate counts input, not output, which keeps the two rates of a pair comparable.
// The two lookup tables are static: filled on first use, then only read.
std::string Sample(int64_t kind) {
  const std::string piece = kind == 2 ? "Documents/Reports and Drafts/caf\xc3\xa9 2024 Q1 summary.txt "
                                      : "Documents/Reports & \"Drafts\"/caf\xc3\xa9 <2024>\tQ1\n";
  if (kind == 0) return piece;
  // Whole pieces are added, so the two-byte UTF-8 character is never cut and the size runs a
  // little past 4096: kind 1 stops at 92 pieces of 45 bytes, 4140 in all, kind 2 at 75 pieces of
  // 55 bytes, 4125.
  std::string s;
  while (s.size() < 4096) s += piece;
  return s;
}

void BM_XMLEncode(benchmark::State& state) {
  const std::string text = Sample(state.range(0));
  for (auto _ : state) {
    CStr s = XMLEncode(text.c_str());
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_XMLEncode)->Arg(0)->Arg(1)->Arg(2);

// A good hand-written escaper: the same validity check, then runs of bytes that stay are
// found with a table and appended whole; each special byte appends its escape.
struct EscapeTable {
  const char* text[256] = {};
  // Zero marks a byte that stays as it is, which is what ends or extends a run; '>' and all bytes
  // from 0x80 up are such bytes.
  uint8_t length[256] = {};
  EscapeTable() {
    // Static because text keeps pointers into it after the constructor returns. The longest
    // reference, such as "&#xFDD1;" for byte 1, takes 8 characters and the NUL.
    static char refs[32][12];
    for (int c = 1; c < 32; c++) {
      length[c] = uint8_t(std::snprintf(refs[c], sizeof refs[c], "&#x%X;", 0xFDD0u + unsigned(c)));
      text[c] = refs[c];
    }
    const struct {
      int c;
      const char* escape;
    } fixed[] = {{'&', "&amp;"},  {'<', "&lt;"},   {'"', "&quot;"}, {'\'', "&apos;"},
                 {'\t', "&#x9;"}, {'\n', "&#xA;"}, {'\r', "&#xD;"}};
    // Must follow the loop above: tab, newline and carriage return got a generic reference there
    // and are overwritten here.
    for (const auto& f : fixed) {
      text[f.c] = f.escape;
      length[f.c] = uint8_t(std::strlen(f.escape));
    }
  }
};

void BM_RunXMLEscape(benchmark::State& state) {
  static const EscapeTable table;
  const std::string text = Sample(state.range(0));
  for (auto _ : state) {
    bool valid = IsValidUTF8(text.c_str());
    // The result steers nothing below; this keeps the check from being optimized away, so its cost
    // stays in the timing.
    benchmark::DoNotOptimize(valid);
    std::string s;
    // Room for a quarter more than the input. The 45-byte piece grows to 70 bytes, past the 56
    // reserved, so append may still reallocate.
    s.reserve(text.size() + text.size() / 4);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    while (p < end) {
      const unsigned char* run = p;
      while (p < end && !table.length[*p]) p++;
      s.append(reinterpret_cast<const char*>(run), size_t(p - run));
      if (p == end) break;
      // A CR LF pair becomes one newline reference. This has to come before the table lookup,
      // which would write one reference for each of the two bytes.
      if (*p == '\r' && p + 1 < end && p[1] == '\n') {
        s.append("&#xA;", 5);
        p += 2;
        continue;
      }
      s.append(table.text[*p], table.length[*p]);
      p++;
    }
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_RunXMLEscape)->Arg(0)->Arg(1)->Arg(2);

void BM_Base64Encode(benchmark::State& state) {
  const std::string data = Sample(state.range(0));
  for (auto _ : state) {
    CStr s = Base64Encode(data.data(), data.size());
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(0)->Arg(1);

void BM_EVPEncodeBlock(benchmark::State& state) {
  const std::string data = Sample(state.range(0));
  for (auto _ : state) {
    // EVP_EncodeBlock also writes a NUL, hence the extra byte: 45 bytes give 60 characters plus
    // the NUL. It returns 60, and the resize drops the rest.
    std::string s(Base64EncodedLength(data.size()) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
    s.resize(size_t(n));
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_EVPEncodeBlock)->Arg(0)->Arg(1);

void BM_Base64Decode(benchmark::State& state) {
  const std::string data = Sample(state.range(0));
  // Encoded once outside the loop, so that decoding alone is timed.
  const CStr encoded = Base64Encode(data.data(), data.size());
  for (auto _ : state) {
    CStr s = Base64Decode(encoded.c_str());
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(encoded.Length()));
}
BENCHMARK(BM_Base64Decode)->Arg(0)->Arg(1);

void BM_EVPDecodeBlock(benchmark::State& state) {
  const std::string data = Sample(state.range(0));
  const CStr encoded = Base64Encode(data.data(), data.size());
  for (auto _ : state) {
    std::string s(encoded.Length() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(s.data()),
                            reinterpret_cast<const unsigned char*>(encoded.c_str()), int(encoded.Length()));
    // EVP_DecodeBlock counts padding as decoded bytes, but 45 and 4140 both divide by 3, so there
    // is no padding here and n is the true length.
    s.resize(size_t(n));
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(encoded.Length()));
}
BENCHMARK(BM_EVPDecodeBlock)->Arg(0)->Arg(1);

void BM_HexEncode(benchmark::State& state) {
  const std::string data = Sample(state.range(0));
  for (auto _ : state) {
    CStr s = HexEncode(data.data(), data.size());
    benchmark::DoNotOptimize(s.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_HexEncode)->Arg(0)->Arg(1);

// Two digits per byte from a 256-entry table.
void BM_TableHex(benchmark::State& state) {
  static const auto table = [] {
    std::array<char[2], 256> t{};
    for (int i = 0; i < 256; i++) {
      t[size_t(i)][0] = "0123456789abcdef"[i >> 4];
      t[size_t(i)][1] = "0123456789abcdef"[i & 15];
    }
    return t;
  }();
  const std::string data = Sample(state.range(0));
  for (auto _ : state) {
    std::string s(data.size() * 2, '\0');
    char* out = s.data();
    // The unsigned type matters: byte 0xC3 must index entry 195, not a negative one.
    for (unsigned char c : data) {
      // Copies exactly two characters, as the entries have no NUL: '&' (0x26) gives "26".
      std::memcpy(out, table[c], 2);
      out += 2;
    }
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_TableHex)->Arg(0)->Arg(1);

}  // namespace
