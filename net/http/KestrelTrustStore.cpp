/*
 * Reads a PEM file into a stack of certificates and adds them to the stores of TLS contexts. Load
 * does all the file work and throws rather than answer an empty bundle, so AddTo needs no file and
 * can serve many contexts.
 */
#include "net/http/KestrelTrustStore.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"

namespace {

CStr OpenSSLErrorText() {
  // This text stands when OpenSSL has queued no error.
  char text[256] = "no certificate found";
  const unsigned long e = ERR_get_error();
  if (e) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return CStr(text);
}

}  // namespace

std::shared_ptr<const KestrelCABundle> KestrelCABundle::Load(const char* path) {
  const char* name = path ? path : "";
  ERR_clear_error();
  BIO* file = BIO_new_file(name, "r");
  STACK_OF(X509_INFO)* infos = file ? PEM_X509_INFO_read_bio(file, nullptr, nullptr, nullptr) : nullptr;
  if (file) BIO_free(file);
  std::shared_ptr<KestrelCABundle> bundle(new KestrelCABundle());
  bundle->certificates_ = sk_X509_new_null();
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); i++) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    // Entries without a certificate, such as a lone key, are passed over. Clearing x509 keeps the
    // pop_free below from freeing a certificate that the bundle now holds.
    if (info->x509 && sk_X509_push(bundle->certificates_, info->x509) > 0) info->x509 = nullptr;  // now ours
  }
  if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (sk_X509_num(bundle->certificates_) <= 0)
    KD_THROW(xInvalidSettingsData, "The CA bundle %s cannot be used: %s", name, OpenSSLErrorText());
  ERR_clear_error();
  return bundle;
}

KestrelCABundle::~KestrelCABundle() {
  if (certificates_) sk_X509_pop_free(certificates_, X509_free);
}

int KestrelCABundle::Count() const { return sk_X509_num(certificates_); }

bool KestrelCABundle::AddTo(SSL_CTX* context) const {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (int i = 0; i < sk_X509_num(certificates_); i++) {
    // The store takes its own reference, so the bundle keeps its certificates. Those added before
    // a failure stay in the context.
    if (X509_STORE_add_cert(store, sk_X509_value(certificates_, i)) != 1) {
      const CStr why = OpenSSLErrorText();
      KD_LOG(3, "Error adding cert number %d to stores: %s", i, why);
      return false;
    }
  }
  return true;
}
