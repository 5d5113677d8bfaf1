/*
 * Signs, verifies and derives public keys by turning hex text into OpenSSL EVP keys. A private key
 * is parsed into a scalar, from which its public point is computed; a public key is decoded
 * straight into a point. Both routes meet in MakeKey, whose result feeds the sign or verify
 * context. Any step that fails makes the public functions return the empty text or false.
 */
#include "foundation/crypto/KestrelECDSA.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/crypto/KestrelOpenSSL.h"
#include "foundation/text/KestrelEncoding.h"

namespace {

// Wraps a C release function as a deleter type, so every early return below frees what was built
// so far. BIGNUMs go through BN_clear_free, which also wipes the secret scalar.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BNCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Sizes other than 256 and 192 share the last curve: 32 hex digits (128 bits) and 40 (160 bits)
// both end on secp128r1.
int CurveForBits(size_t bits) {
  if (bits == 256) return NID_X9_62_prime256v1;
  if (bits == 192) return NID_X9_62_prime192v1;
  return NID_secp128r1;
}

bool IsHexText(const char* text, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return n > 0;
}

// A private key: its curve, the scalar (reduced modulo the order) and its public point.
struct PrivateKey {
  int nid = 0;
  GroupPtr group;
  BNPtr scalar;
  PointPtr point;
};

// Fills key step by step and may leave it partly filled on failure, so its contents count only
// when this returns true.
bool ReadPrivateKey(const char* text, PrivateKey& key) {
  if (!text) return false;
  const size_t n = std::strlen(text);
  if (!IsHexText(text, n)) return false;
  BIGNUM* raw = nullptr;
  // BN_hex2bn returns the number of characters it used, so anything but n means the text was not
  // read whole. The hex check above already turned away a leading minus sign, which BN_hex2bn
  // would accept.
  if (BN_hex2bn(&raw, text) != int(n)) {
    BN_clear_free(raw);
    return false;
  }
  key.scalar.reset(raw);
  key.nid = CurveForBits(n * 4);
  key.group.reset(EC_GROUP_new_by_curve_name(key.nid));
  BNCtxPtr ctx(BN_CTX_new());
  if (!key.group || !ctx) return false;
  const BIGNUM* order = EC_GROUP_get0_order(key.group.get());
  // Reduction maps order + 5 to 5. A scalar that reduces to zero is refused because its public
  // point would be the point at infinity.
  if (!order || !BN_nnmod(key.scalar.get(), key.scalar.get(), order, ctx.get()) || BN_is_zero(key.scalar.get()))
    return false;
  key.point.reset(EC_POINT_new(key.group.get()));
  return key.point && EC_POINT_mul(key.group.get(), key.point.get(), key.scalar.get(), nullptr, nullptr, ctx.get());
}

std::vector<unsigned char> PointBytes(const EC_GROUP* group, const EC_POINT* point, point_conversion_form_t form) {
  // The first call, with no buffer, only reports the size. A failure gives an empty vector, which
  // MakeKey refuses.
  std::vector<unsigned char> bytes(EC_POINT_point2oct(group, point, form, nullptr, 0, nullptr));
  if (bytes.empty() || EC_POINT_point2oct(group, point, form, bytes.data(), bytes.size(), nullptr) != bytes.size())
    bytes.clear();
  return bytes;
}

// An EVP key from its parts; the private scalar may be null (a public key only).
PKeyPtr MakeKey(int nid, const std::vector<unsigned char>& publicPoint, const BIGNUM* scalar) {
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder || publicPoint.empty()) return nullptr;
  // The builder keeps references to the point's bytes and the scalar until OSSL_PARAM_BLD_to_param
  // runs, so both must outlive that call.
  if (!OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn(nid), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                        publicPoint.size()) ||
      (scalar && !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)))
    return nullptr;
  ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return nullptr;
  return PKeyPtr(key);
}

}  // namespace

CStr ECDSASign(const void* data, size_t length, const char* privateKey) {
  InitOpenSSLLocks();
  PrivateKey key;
  if (!ReadPrivateKey(privateKey, key)) return CStr();
  PKeyPtr pkey =
      MakeKey(key.nid, PointBytes(key.group.get(), key.point.get(), POINT_CONVERSION_COMPRESSED), key.scalar.get());
  if (!pkey) return CStr();
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  size_t size = 0;
  const unsigned char* bytes = static_cast<const unsigned char*>(length ? data : "");
  // With a null buffer the first EVP_PKEY_sign reports the largest possible size. A DER signature
  // can be shorter, so the second call updates size and only that many bytes are encoded.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_sign(ctx.get(), nullptr, &size, bytes, length) <= 0)
    return CStr();
  std::vector<unsigned char> signature(size);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, bytes, length) <= 0) return CStr();
  return Base64Encode(signature.data(), size);
}

bool ECDSAVerify(const void* data, size_t length, const char* signature, const char* publicKey) {
  InitOpenSSLLocks();
  if (!signature || !publicKey) return false;
  const size_t n = std::strlen(publicKey);
  // Two digits make one byte, so an odd length cannot be a key, and the n / 2 bytes allocated
  // below hold the decoded text exactly.
  if (n < 4 || n % 2 != 0 || !IsHexText(publicKey, n)) return false;
  // Dropping the form byte's 8 bits leaves the coordinates: 66 digits give 264 - 8 = 256, while
  // 130 digits starting with "04" give 512, halved to 256.
  size_t bits = n * 4 - 8;
  if (publicKey[0] == '0' && publicKey[1] == '4') bits /= 2;
  const int nid = CurveForBits(bits);
  GroupPtr group(EC_GROUP_new_by_curve_name(nid));
  if (!group) return false;
  std::vector<unsigned char> point(n / 2);
  HexDecode(publicKey, point.data());
  // Reading the point checks that it lies on the curve.
  PointPtr p(EC_POINT_new(group.get()));
  // A key of an unsupported size was assigned to secp128r1 above and fails here, since its length
  // does not match that curve.
  if (!p || !EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(), nullptr)) return false;
  PKeyPtr pkey = MakeKey(nid, point, nullptr);
  if (!pkey) return false;
  // Four Base64 characters carry three bytes, and the extra 3 covers an incomplete last group: 96
  // characters reserve 75 bytes.
  std::vector<unsigned char> der(std::strlen(signature) / 4 * 3 + 3);
  const unsigned derLength = Base64DecodeBuffer(signature, der.data());
  if (derLength == 0) return false;
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  const unsigned char* bytes = static_cast<const unsigned char*>(length ? data : "");
  // EVP_PKEY_verify answers 0 for a mismatch and may be negative for an error, so only 1 counts as
  // verified.
  return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
         EVP_PKEY_verify(ctx.get(), der.data(), derLength, bytes, length) == 1;
}

CStr ECDSAPublicKeyFromPrivate(const char* privateKey) {
  InitOpenSSLLocks();
  PrivateKey key;
  if (!ReadPrivateKey(privateKey, key)) return CStr();
  const std::vector<unsigned char> bytes = PointBytes(key.group.get(), key.point.get(), POINT_CONVERSION_COMPRESSED);
  CStr hex = HexEncode(bytes.data(), bytes.size());
  // One letter case gives each derived key a single spelling, which matters where the text serves
  // as a table key.
  hex.MakeUpper();
  return hex;
}
