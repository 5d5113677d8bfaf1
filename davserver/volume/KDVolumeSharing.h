// The sharing page's parts that stand on their own: its settings, the local file opened
// for sharing, the check of a downloaded page's signature and the built-in pages.
// KDVolumeSharing.cpp holds them beside KDClient::PublishFiles. Any thread may call these;
// a SharedLocalFile belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"

// "1" serves the sharing page ("/~publish", and GET with publish=1); anything else answers
// it 404. Off by default: the page makes the service (root) read local files and publish
// them, so an administrator turns it on.
extern KestrelSetting volumeSharingSetting;
// The download server of the sharing pages' templates, "host[:port]" over HTTPS.
extern KestrelSetting sharingTemplateHostSetting;
// The public key (hex, KestrelECDSA.h) that signs downloaded templates. Empty (the
// default): no template is downloaded, the built-in pages are used.
extern KestrelSetting sharingTemplateKeySetting;
// The share-management pages the complete page links to: the account's, and a
// sub-account's.
extern KestrelSetting shareManagementLinkSetting;
extern KestrelSetting subAccountShareManagementLinkSetting;

// The largest local file that may be shared (5 GiB, the storage's limit of one upload).
constexpr int64_t kMaxSharedFileSize = 5368709120LL;

// Texts of the failed-file rows.
extern const char* const kShareSpecialFileText;  // a link, a folder, a device ...
extern const char* const kShareOpenFailedText;
extern const char* const kShareReadFailedText;
extern const char* const kShareTooLargeText;

// A local file opened to be shared: read-only, under the caller's filesystem ids (so a
// caller shares only what it may read itself), without following a symbolic link in its
// last component, and only when it is a regular file.
class SharedLocalFile {
 public:
  SharedLocalFile() = default;
  ~SharedLocalFile();
  SharedLocalFile(const SharedLocalFile&) = delete;
  SharedLocalFile& operator=(const SharedLocalFile&) = delete;

  // Opens path as uid and gid (uid_t(-1): as the process). False with the failed-file
  // row's text: kShareSpecialFileText for a link or anything not a regular file,
  // kShareOpenFailedText when it cannot be opened.
  bool Open(const char* path, uid_t uid, gid_t gid, CStr& error);
  int64_t Size() const { return size_; }
  // The lowercase hex MD5 of the contents; false when a read fails.
  bool ContentMD5(CStr& hex);
  // Back to the first byte, for Source.
  bool Rewind();
  // A disk data source over the file (user data: the SharedLocalFile).
  static bool Source(char* buffer, int* count, int maximum, void* file);

 private:
  int fd_ = -1;
  int64_t size_ = 0;
};

// The primary group of a user, for the filesystem ids (65534, "nogroup", when the user
// is unknown).
gid_t PrimaryGroupOf(uid_t uid);

// True when signature (standard Base64 of a DER ECDSA signature) signs the SHA-256 of text
// under publicKey; false for an empty key.
bool SharingTemplateSignatureValid(const CStr& text, const char* signature, const char* publicKey);

// The built-in pages.
enum class SharingTemplate { kError, kProgress, kComplete };
const char* BuiltInSharingTemplate(SharingTemplate which);
// The download path of a template ("/templates/...html"); its signature is at the same
// path with ".sig" added.
const char* SharingTemplatePath(SharingTemplate which);

// Text escaped for HTML element text and quoted attribute values.
CStr HTMLEscape(const char* text);
