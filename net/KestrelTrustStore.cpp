#include "net/KestrelTrustStore.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "foundation/base/CStr.h"
#include "foundation/port/KestrelLog.h"

namespace {

CStr OpenSSLErrorText() {
  char text[256] = "unknown error";
  const unsigned long e = ERR_get_error();
  if (e) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return CStr(text);
}

}  // namespace

bool AddCABundle(SSL_CTX* context, const char* path) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  BIO* file = BIO_new_file(path, "r");
  STACK_OF(X509_INFO)* infos = file ? PEM_X509_INFO_read_bio(file, nullptr, nullptr, nullptr) : nullptr;
  if (file) BIO_free(file);
  if (!infos || sk_X509_INFO_num(infos) == 0) {
    const CStr why = OpenSSLErrorText();
    KD_LOG(3, "Error loading cert number %d from ca: %s", 0, why);
    if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return false;
  }
  bool ok = true;
  int number = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos) && ok; i++) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (!info->x509) continue;
    if (X509_STORE_add_cert(store, info->x509) != 1) {
      const CStr why = OpenSSLErrorText();
      KD_LOG(3, "Error adding cert number %d to stores: %s", number, why);
      ok = false;
    }
    number++;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return ok;
}
