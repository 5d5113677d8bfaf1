// The per-request text encoders against straightforward references on the same inputs:
// XMLEncode against a std::string escaper, Base64 against OpenSSL's EVP block coder, hex
// against snprintf. Arg 0 is a short text (an object name), arg 1 a 4 KB body with many
// characters to escape, arg 2 a 4 KB body with none.
// kd-bench-pair: BM_XMLEncode BM_NaiveXMLEscape
// kd-bench-pair: BM_Base64Encode BM_EVPEncodeBlock
// kd-bench-pair: BM_Base64Decode BM_EVPDecodeBlock
// kd-bench-pair: BM_HexEncode BM_SnprintfHex

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "foundation/xml/KXMLText.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelUTF8.h"

namespace {

std::string Sample(int64_t kind) {
  const std::string piece = kind == 2 ? "Documents/Reports and Drafts/caf\xc3\xa9 2024 Q1 summary.txt "
                                      : "Documents/Reports & \"Drafts\"/caf\xc3\xa9 <2024>\tQ1\n";
  if (kind == 0) return piece;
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

// The obvious escaper: validity check, then one append per byte.
void BM_NaiveXMLEscape(benchmark::State& state) {
  const std::string text = Sample(state.range(0));
  for (auto _ : state) {
    bool valid = IsValidUTF8(text.c_str());
    benchmark::DoNotOptimize(valid);
    std::string s;
    for (size_t i = 0; i < text.size(); i++) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      switch (c) {
        case '&': s += "&amp;"; break;
        case '<': s += "&lt;"; break;
        case '"': s += "&quot;"; break;
        case '\'': s += "&apos;"; break;
        case '\t': s += "&#x9;"; break;
        case '\n': s += "&#xA;"; break;
        case '\r': s += "&#xD;"; break;
        default:
          if (c < 32) {
            char ref[12];
            std::snprintf(ref, sizeof ref, "&#x%X;", 0xFDD0u + c);
            s += ref;
          } else {
            s += char(c);
          }
      }
    }
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_NaiveXMLEscape)->Arg(0)->Arg(1)->Arg(2);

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

void BM_SnprintfHex(benchmark::State& state) {
  const std::string data = Sample(state.range(0));
  for (auto _ : state) {
    std::string s(data.size() * 2 + 1, '\0');
    for (size_t i = 0; i < data.size(); i++)
      std::snprintf(&s[2 * i], 3, "%02x", static_cast<unsigned char>(data[i]));
    s.resize(data.size() * 2);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_SnprintfHex)->Arg(0)->Arg(1);

}  // namespace
