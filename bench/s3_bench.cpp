// Signing one S3 request (signature version 2): the string to sign built from a PUT's
// date, header lines and resource, its HMAC-SHA1 under the secret key and the Base64
// signature, against OpenSSL's HMAC keyed once (each iteration only re-initialises the
// keyed context) and EVP_EncodeBlock over the same string to sign (built once). A third benchmark adds the rest of the
// header block (MakeAuthHeaders: the Date formatted from the clock and the block itself). kd-bench-pair:
// BM_S3SignRequest BM_OpenSSLHMACSign

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "net/storage/S3Request.h"

namespace {

constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kDate = "Tue, 27 Mar 2007 21:15:45 GMT";
constexpr const char* kHeaders =
    "Content-Type: application/octet-stream\r\nx-amz-meta-kd-attrs: 0x81a4:1000:1000\r\n"
    "x-amz-meta-kd-mtime: 1175030145\r\n";
constexpr const char* kResource = "/kd2-0123456789abcdef0123456789abcdef-us/Photos/2007/03/IMG_0042.JPG";

S3Request& Signer() {
  static S3Request* const request = [] {
    auto* r = new S3Request();
    r->SetCredentials("AKIAIOSFODNN7EXAMPLE", kSecret);
    r->SetBucket("kd2-0123456789abcdef0123456789abcdef-us", true);
    return r;
  }();
  return *request;
}

void BM_S3SignRequest(benchmark::State& state) {
  S3Request& signer = Signer();
  char signature[kS3SignatureBufferSize];
  for (auto _ : state) {
    const CStr stringToSign = S3Request::StringToSign("PUT", kDate, kHeaders, kResource);
    signer.SignRequest(0, "AKIAIOSFODNN7EXAMPLE", stringToSign.c_str(), nullptr, signature);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_S3SignRequest);

void BM_OpenSSLHMACSign(benchmark::State& state) {
  const CStr stringToSign = S3Request::StringToSign("PUT", kDate, kHeaders, kResource);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned char signature[kS3SignatureBufferSize];
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  char digestName[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digestName, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(context, reinterpret_cast<const unsigned char*>(kSecret), std::strlen(kSecret), params);
  for (auto _ : state) {
    EVP_MAC_init(context, nullptr, 0, nullptr);  // the same key again
    EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(stringToSign.c_str()), stringToSign.Length());
    size_t length = 0;
    EVP_MAC_final(context, digest, &length, sizeof digest);
    EVP_EncodeBlock(signature, digest, int(length));
    benchmark::DoNotOptimize(signature);
  }
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
}
BENCHMARK(BM_OpenSSLHMACSign);

void BM_S3MakeAuthHeaders(benchmark::State& state) {
  S3Request& signer = Signer();
  for (auto _ : state) {
    const CStr block = signer.MakeAuthHeaders("PUT", kResource, true, kHeaders, nullptr);
    benchmark::DoNotOptimize(block.c_str());
  }
}
BENCHMARK(BM_S3MakeAuthHeaders);

}  // namespace
