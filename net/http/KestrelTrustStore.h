// The certificates that HTTPS connections trust besides the system's CA store: a PEM
// bundle read once when the setting is made, so a file that later goes away or changes
// cannot take requests down. A loaded bundle is immutable; any thread may use it.
#pragma once

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
struct stack_st_X509;

class KestrelCABundle {
 public:
  // Every certificate of the PEM file at path. "xInvalidSettingsData" naming the file
  // when it cannot be read or holds no certificate.
  static std::shared_ptr<const KestrelCABundle> Load(const char* path);
  ~KestrelCABundle();
  KestrelCABundle(const KestrelCABundle&) = delete;
  KestrelCABundle& operator=(const KestrelCABundle&) = delete;

  int Count() const;
  // Adds the certificates to the TLS context's store; false (logged from level 3) when
  // one cannot be added.
  bool AddTo(SSL_CTX* context) const;

 private:
  KestrelCABundle() = default;
  stack_st_X509* certificates_ = nullptr;
};
