#include "link/relay/KDGatewayProof.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "foundation/base/KDException.h"

void GatewayProofDigest(const char* tag, const KDGatewayAddress& monitor, const KDGatewayAddress& service,
                        const uint8_t* bytes, size_t length, uint8_t digest[kProofDigestLength]) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned size = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), tag, std::strlen(tag) + 1) != 1 ||
      EVP_DigestUpdate(context.get(), monitor.bytes, sizeof monitor.bytes) != 1 ||
      EVP_DigestUpdate(context.get(), service.bytes, sizeof service.bytes) != 1 ||
      EVP_DigestUpdate(context.get(), bytes, length) != 1 || EVP_DigestFinal_ex(context.get(), digest, &size) != 1 ||
      size != kProofDigestLength)
    KD_THROW(xSignError, "The proof digest could not be made.");
}
