/*
 * Carries a listed online disk across the service link as one XML element and turns it into disk
 * settings. ToXML and FromXML are two halves of one format, so an attribute added to one must be
 * added to the other. BucketConfigFromFound builds a fresh configuration from a record, and
 * DeleteFoundBucketList frees a whole list.
 */
#include "net/services/FoundBucketInfo.h"

#include <cstdlib>

#include "config/BucketConfig.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xml/KXMLText.h"

namespace {

int IntAttribute(const KXMLElement& element, const char* name) {
  return int(std::strtol(element.GetAttribute(name, "0"), nullptr, 10));
}

}  // namespace

void FoundBucketInfo::ToXML(CStr& out) const {
  out.AppendFormat(
      "<foundBucketInfo type='%d' accountType='%d' displayName='%s' fileName='%s' accessKey='%s' secretKey='%s' "
      "password='%s' access='%d' accountNickname='%s' disabledFeatures='%d' plusServer='%s' />",
      type, accountType, XMLEncode(displayName), XMLEncode(fileName), XMLEncode(accessKey), XMLEncode(secretKey),
      XMLEncode(password), access, XMLEncode(accountNickname), disabledFeatures, XMLEncode(plusServer));
}

void FoundBucketInfo::FromXML(const KXMLElement& element) {
  // Overwrites the initialisers: an element without type or access leaves 0 in both, not 2 and 3,
  // while bucketID and the legacy keys keep what they held.
  type = IntAttribute(element, "type");
  accountType = IntAttribute(element, "accountType");
  displayName = element.GetAttribute("displayName", "");
  fileName = element.GetAttribute("fileName", "");
  accessKey = element.GetAttribute("accessKey", "");
  secretKey = element.GetAttribute("secretKey", "");
  password = element.GetAttribute("password", "");
  access = IntAttribute(element, "access");
  accountNickname = element.GetAttribute("accountNickname", "");
  disabledFeatures = IntAttribute(element, "disabledFeatures");
  plusServer = element.GetAttribute("plusServer", "");
}

void DeleteFoundBucketList(FoundBucketList** list) {
  if (!list || !*list) return;
  (*list)->RemoveAll(true);
  delete *list;
  *list = nullptr;
}

// The secret key, display name, nickname and format are not carried over; the caller owns the
// result.
std::unique_ptr<BucketConfig> BucketConfigFromFound(const FoundBucketInfo& found, GlobalConfig* root) {
  auto bucket = std::make_unique<BucketConfig>();
  bucket->accountType.Set(static_cast<BucketAccountType>(found.accountType));
  bucket->accessKey.Set(found.accessKey);
  bucket->bucketName.Set(found.fileName);
  bucket->bucketAccess.Set(found.access);
  bucket->bucketDisabledFeatures.Set(found.disabledFeatures);
  bucket->encryptionKey.Set(found.password);
  bucket->backendBucketID.Set(CStr::Format("%d", found.bucketID));
  bucket->plusServer.Set(found.plusServer);
  bucket->globalConfig = root;
  return bucket;
}
