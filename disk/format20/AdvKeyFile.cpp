/*
 * Turns the record of a disk's keys into XML and back, and moves that text to and from storage
 * through the two transfer callbacks. A load downloads the text under a size limit, parses it into
 * a fresh record and hands the keys to the disk's key manager. A password change reads with the
 * old password, adds missing legacy keys, writes with the new password and applies last. The
 * record changes on the way: writing sets encryptNewFiles from the password, and applying acts on
 * that value. Transfers use a temporary KeyManager, so the disk's own one changes only in
 * ApplyKeyFile.
 */
#include "disk/format20/AdvKeyFile.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "disk/vocabulary/ActiveOperation.h"
#include "disk/vocabulary/ContentEncryption.h"
#include "disk/vocabulary/KeyManager.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelUTF8.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLText.h"
#include "net/storage/BaseStorageRequest.h"

KestrelSetting keyFileSizeLimitSetting("keyFileSizeLimit", "1048576");

namespace {

constexpr int kRandomKeyBytes = 32;
constexpr int kRandomKeyAttempts = 100;
constexpr char kBase64KeyPrefix[] = "BASE64:";
constexpr unsigned kBase64KeyPrefixLength = sizeof kBase64KeyPrefix - 1;
constexpr int kMissingObject = 404;

// "1" (as a decimal number) is true; anything else false.
bool ReadFlag(const KXMLElement* element, bool& flag) {
  // A missing or empty element leaves flag as it was, so the record's own value stays in force.
  // The result tells whether the element had text, not what the flag is.
  if (!element || element->text.IsEmpty()) return false;
  flag = std::strtoll(element->text.text, nullptr, 10) == 1;
  return true;
}

CStr ElementText(const KXMLElement& element) {
  return CStr(std::string_view(element.text.text, size_t(element.text.length)));
}

// Whether an older key, written as XML text, reads back byte for byte: valid UTF-8
// without control bytes (a zero byte would end it; CR and LF line ends are normalised),
// and not beginning with "BASE64:" (which the reader would decode). Other keys are
// written in Base64.
bool ReadsBackAsText(const CStr& key) {
  if (!IsValidUTF8(key.c_str(), key.Length()) || key.StartsWith(kBase64KeyPrefix)) return false;
  // Where char is signed, the bytes of a multi-byte UTF-8 character are negative. Without the cast
  // they would count as control bytes and push such keys into Base64.
  for (const char c : key.View())
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

int64_t KeyFileSizeLimit() {
  // A setting of zero, a negative one or one that is no number gives 0, which AppendToTextCallback
  // takes as no limit.
  const long long limit = std::strtoll(keyFileSizeLimitSetting.Get().c_str(), nullptr, 10);
  return limit > 0 ? limit : 0;
}

}  // namespace

CStr GenerateRandomKey() {
  unsigned char bytes[kRandomKeyBytes];
  for (int attempt = 0; attempt < kRandomKeyAttempts; attempt++) {
    if (RAND_bytes(bytes, sizeof bytes) == 1) return Base64Encode(bytes, sizeof bytes);
  }
  KD_THROW(xRandomKeyGenerationFailed);
}

// ---- the record

std::unique_ptr<AdvKeyFile> AdvKeyFile::CreateNew(const char* secretKey, const KestrelStringArray* legacyKeys,
                                                  bool encryptFileNames) {
  auto keyFile = std::make_unique<AdvKeyFile>();
  keyFile->encryptionKey = GenerateRandomKey();
  keyFile->encryptNewFiles = true;
  keyFile->encryptFileNames = encryptFileNames;
  const CStr secret(secretKey ? secretKey : "");
  if (legacyKeys) {
    for (int i = 0; i < legacyKeys->Count(); i++) {
      const CStr& key = legacyKeys->Get(i);
      // ContainsDecryptionKey looks at the keys added so far, so a legacy list A, B, A gives A, B.
      // The secret needs no place here because ApplyKeyFile passes it to the key manager
      // separately.
      if (key.IsEmpty() || key == secret || keyFile->ContainsDecryptionKey(key.c_str())) continue;
      keyFile->decryptionKeys.Add(key);
    }
  }
  return keyFile;
}

CStr AdvKeyFile::ToXML() const { return ToXML(nullptr); }

CStr AdvKeyFile::ToXML(const char* leaveOut) const {
  CStr xml;
  xml.AppendFormat(
      "<keyfile><encryptnewfiles>%d</encryptnewfiles><encryptfilenames>%d</encryptfilenames>"
      "<encryptionkey>%s</encryptionkey><decryptionkeys>",
      encryptNewFiles ? 1 : 0, encryptFileNames ? 1 : 0, XMLEncode(encryptionKey));
  for (int i = 0; i < decryptionKeys.Count(); i++) {
    const CStr& key = decryptionKeys.Get(i);
    if (key.IsEmpty() || (leaveOut && *leaveOut && key == leaveOut)) continue;
    if (ReadsBackAsText(key)) {
      xml.AppendFormat("<value>%s</value>", XMLEncode(key));
    } else {
      // A key of the two bytes 00 01 is written as BASE64:AAE=, and FromXML cuts off the seven
      // prefix characters and decodes the rest.
      xml.AppendFormat("<value>%s%s</value>", kBase64KeyPrefix, Base64Encode(key.c_str(), key.Length()));
    }
  }
  xml.Append("</decryptionkeys></keyfile>");
  return xml;
}

void AdvKeyFile::FromXML(const char* text) {
  KXMLDocument doc;
  doc.SetTextForm(XMLTextForm::kSystem);
  // A document type could declare entities that expand far beyond the size limit, which counts
  // only the downloaded bytes.
  doc.SetRefuseDoctype(true);
  // Parsing finishes before the first field is assigned, so text that does not parse leaves the
  // record unchanged.
  if (!doc.Parse(text, false)) KD_THROW(xXMLParseFailed, "Invalid key file: %s", doc.GetErrorString());
  ReadFlag(doc.Find("keyfile\\encryptfilenames"), encryptFileNames);
  ReadFlag(doc.Find("keyfile\\encryptnewfiles"), encryptNewFiles);
  if (const KXMLElement* key = doc.Find("keyfile\\encryptionkey"); key && !key->text.IsEmpty())
    encryptionKey = ElementText(*key);
  if (const KXMLElement* keys = doc.Find("keyfile\\decryptionkeys")) {
    for (const KXMLElement* value = keys->children.First(); value; value = KXMLElement::Children::Next(value)) {
      if (value->text.IsEmpty()) continue;
      const CStr key = ElementText(*value);
      if (key.StartsWith(kBase64KeyPrefix)) {
        const CStr decoded = Base64Decode(key.c_str() + kBase64KeyPrefixLength);
        // A value that decodes to nothing is dropped, as an empty element is, so no empty key
        // joins the list.
        if (!decoded.IsEmpty()) decryptionKeys.Add(decoded);
      } else {
        decryptionKeys.Add(key);
      }
    }
  }
}

bool AdvKeyFile::ContainsDecryptionKey(const char* key) const { return key && decryptionKeys.IndexOf(key) >= 0; }

// Changes only the record. The new key reaches storage through WriteKeyFile and the key manager
// through ApplyKeyFile. The old key is kept because data encrypted under it still needs it.
void AdvKeyFile::RotateKey() {
  CStr key;
  do {
    key = GenerateRandomKey();
  } while (key == encryptionKey || ContainsDecryptionKey(key.c_str()));
  if (!encryptionKey.IsEmpty() && !ContainsDecryptionKey(encryptionKey.c_str())) decryptionKeys.Add(encryptionKey);
  encryptionKey = key;
}

// ---- text callbacks

void AppendToTextCallback(const char* data, int length, HTTPDataReceivedContext& context) {
  auto* target = static_cast<KeyFileText*>(context.userData);
  // Tested before the append, so the text never grows past a set limit. With a limit of 10 and 8
  // bytes held, 2 more are accepted and 3 throw. The 64-bit sum cannot overflow.
  if (target->limit > 0 && int64_t(target->text.Length()) + length > target->limit)
    KD_THROW(xXMLParseFailed, "Invalid key file: more than %lld bytes", static_cast<long long>(target->limit));
  target->text.Append(data, size_t(length));
}

bool TakeFromTextCallback(char* buffer, int* count, int maximum, void* text) {
  auto* source = static_cast<CStr*>(text);
  // A maximum of zero or less hands out nothing. A text of 10 bytes with a maximum of 4 goes out
  // as 4, 4 and 2, and after that the count is 0.
  const unsigned n = std::min<unsigned>(source->Length(), maximum > 0 ? unsigned(maximum) : 0);
  std::memcpy(buffer, source->c_str(), n);
  source->DeleteLeft(n);
  *count = static_cast<int>(n);
  return true;
}

// ---- reading and writing the object

KeyFileContext::KeyFileContext(const CStr& secretKey, ActiveOperationList* operations, BaseStorageRequest& storage,
                               const char* metadataPrefix, KeyManager& keys)
    : secretKey_(secretKey),
      operations_(operations),
      storage_(storage),
      metadataPrefix_(metadataPrefix ? metadataPrefix : ""),
      keys_(keys) {}

std::unique_ptr<AdvKeyFile> KeyFileContext::ReadKeyFile(const char* password) {
  // The download may use exactly these two keys.
  KeyManager candidate;
  candidate.Init(secretKey_.c_str(), password ? password : "", nullptr, false, nullptr);
  ActiveOperation operation(operations_, Read, kKeyFileName);
  KeyFileText text;
  text.limit = KeyFileSizeLimit();
  DownloadContext context;
  context.dataCallback = AppendToTextCallback;
  context.userData = &text;
  context.operation = &operation;
  context.keys = &candidate;
  context.metadataPrefix = metadataPrefix_;
  try {
    storage_.ReadFile(kKeyFileName, OnDownloadData, OnDownloadHeaders, &context, 0);
  } catch (KDException& e) {
    // Null must mean that the object does not exist, because ChangeKeyFilePassword then creates a
    // new key file. If another failure also gave null, a disk's existing keys could be
    // overwritten.
    if (e.code == xHTTPBadResult && e.resultCode == kMissingObject) return nullptr;
    if (e.code == xUnknownEncryptionKey) KD_THROW(xIncorrectBucketPassword, "The online disk password is incorrect");
    KD_RETHROW(e);
  }
  // Starts from the defaults, so a key file without the two switches reads as new files encrypted
  // and file names plain.
  auto keyFile = std::make_unique<AdvKeyFile>();
  try {
    keyFile->FromXML(text.text.c_str());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
  return keyFile;
}

void KeyFileContext::WriteKeyFile(AdvKeyFile& keyFile, const char* password) {
  ActiveOperation operation(operations_, Write, kKeyFileName);
  CStr headers;
  CStr text;
  if (password && *password) {
    KeyManager passwordKeys;
    passwordKeys.Init(secretKey_.c_str(), password, nullptr, false, nullptr);
    bool noUpdate = false;
    WriteEncryptionHeaders(true, noUpdate, headers, operation, nullptr, nullptr, passwordKeys, metadataPrefix_.c_str());
    // Set before ToXML because the flag is part of the stored text. It stays set in the caller's
    // record for a later ApplyKeyFile.
    keyFile.encryptNewFiles = true;
    text = keyFile.ToXML();
  } else {
    // Stored in plain text: the account's secret stays out of it.
    keyFile.encryptNewFiles = false;
    // Only the text omits the secret; the record's list of older keys is not changed.
    text = keyFile.ToXML(secretKey_.c_str());
  }
  // Measured before the transfer, because TakeFromTextCallback removes the bytes from text as it
  // hands them out.
  const int64_t size = text.Length();
  UploadContext upload;
  upload.source = TakeFromTextCallback;
  upload.userData = &text;
  upload.operation = &operation;
  try {
    storage_.WriteFile(kKeyFileName, size, OnUploadData, &upload, false, headers.IsEmpty() ? nullptr : headers.c_str(),
                       nullptr);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KeyFileContext::ApplyKeyFile(AdvKeyFile& keyFile) {
  CStr currentKey = keyFile.encryptionKey;
  // Copied separately because currentKey may be cleared below, while file names still need the
  // key. With key K, older key A and encryptNewFiles off, the manager gets no current key, the
  // older keys A and K, and K for names.
  const CStr fileNameKey = keyFile.encryptionKey;
  if (!keyFile.encryptNewFiles) {
    keyFile.decryptionKeys.Add(keyFile.encryptionKey);
    currentKey.Clear();
  }
  keys_.Init(secretKey_.c_str(), currentKey.c_str(), &keyFile.decryptionKeys, keyFile.encryptFileNames,
             fileNameKey.c_str());
}

void KeyFileContext::LoadKeyFile(const char* password) {
  try {
    // A failed read throws before ApplyKeyFile is reached, so the disk's key manager keeps the
    // keys it had.
    if (std::unique_ptr<AdvKeyFile> keyFile = ReadKeyFile(password)) ApplyKeyFile(*keyFile);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void KeyFileContext::ChangeKeyFilePassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                                           const KestrelStringArray* legacyKeys) {
  try {
    std::unique_ptr<AdvKeyFile> keyFile = ReadKeyFile(oldPassword);
    if (!keyFile) {
      // Names can only be encrypted from the start: on a disk that has no root yet.
      const bool names = encryptFileNames && storage_.GetLastModifiedTime("0.dir", nullptr, nullptr) == -1;
      keyFile = AdvKeyFile::CreateNew(secretKey_.c_str(), legacyKeys, names);
    } else if (legacyKeys) {
      for (int i = 0; i < legacyKeys->Count(); i++) {
        const CStr& key = legacyKeys->Get(i);
        if (!key.IsEmpty() && key != secretKey_ && !keyFile->ContainsDecryptionKey(key.c_str()))
          keyFile->decryptionKeys.Add(key);
      }
    }
    // Stored before it is applied. If the write throws, the key manager keeps its former keys, and
    // nothing is encrypted under a newly generated key that was never saved.
    WriteKeyFile(*keyFile, newPassword);
    ApplyKeyFile(*keyFile);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}
