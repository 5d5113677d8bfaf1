// S3RequestSigner: signs the string to sign of one S3 request (signature version 2).
// S3Request signs with its own secret key; a signer that asks a server stands in where
// the program holds no secret. Implementations say which threads may call them; S3Request
// calls its signer on the thread of each request, possibly on several at once.
#pragma once

#include <cstddef>

// Room for a signature and its NUL.
constexpr size_t kS3SignatureBufferSize = 64;

class S3RequestSigner {
 public:
  virtual ~S3RequestSigner() = default;

  // Writes the Base64 signature of stringToSign, NUL-terminated, into signature. The
  // bucket id and requestPath (the whole request path of a listing, else null) are for
  // signers that ask a server. May throw a KDException.
  virtual void SignRequest(int bucketID, const char* accessKey, const char* stringToSign, const char* requestPath,
                           char signature[kS3SignatureBufferSize]) = 0;
};
