// s3rver (npm, pinned 3.7.1) on 127.0.0.1 with a free port and an empty data folder,
// started through tests/standins/s3rver_whole_puts.js: as on S3, a PUT replaces an
// object only once its whole body arrived (s3rver alone writes the body into the
// object's file as it comes, so a cut PUT left part of an object, and under load the
// late start of a cut PUT could empty an object a later PUT had stored whole), and a
// range of an empty object is answered 416 (s3rver alone promises a byte it never sends).
// It accepts the credentials S3RVER/S3RVER and, started with
// --allow-mismatched-signatures, any well-formed signature (it leaves the Date header out
// of its string to sign). With --service-endpoint localhost, "<bucket>.s3.localhost"
// virtual-host names reach it too.
//
// Where it differs from S3 (tests must not rely on these; where a test needs S3's
// behaviour, the scriptable stand-in, tests/standins/http_standin.py, gives it):
// - delimiter listings leave out a folder that holds only deeper keys (for "a/b/c"
//   alone, "a/" is not listed at the top);
// - listings come in file-path order, not key order ("DB/5/0000000001" before "DB/5"),
//   so paging with a marker can skip or repeat such keys;
// - a range of an empty object answers 206 promising a byte it never sends;
// - metadata header names come back capitalised, each key component is limited to 255
//   bytes, listings carry kXmlNamespace, an existing bucket answers 409 whoever owns it,
//   and a copy answers CopyObjectResult without a namespace.
#pragma once

#include <memory>
#include <string>

#include "tests/support/PeerProcess.h"

class S3rverPeer {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";
  // Namespace of s3rver's listings (real S3 uses http://s3.amazonaws.com/doc/2006-03-01/).
  static constexpr const char* kXmlNamespace = "http://doc.s3.amazonaws.com/2006-03-01/";

  explicit S3rverPeer(bool allowMismatchedSignatures = true);
  ~S3rverPeer() = default;

  int Port() const { return process_.Port(); }
  std::string Host() const { return "127.0.0.1"; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::string DataDir() const { return data_.Path(); }
  std::string Output() { return process_.Output(); }

 private:
  TempDir data_{"s3rver"};
  PeerProcess process_;
};
