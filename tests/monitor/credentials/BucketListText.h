// The service's list of an account's online disks, for the missing-disk dialog's tests.
#pragma once

#include <string>
#include <vector>

// A "<bucketList>" of Amazon S3 disks of those names.
inline std::string BucketListText(const std::vector<std::string>& names) {
  std::string text = "<bucketList>";
  for (const std::string& n : names)
    text += "<foundBucketInfo type=\"2\" accountType=\"0\" displayName=\"" + n + "\" fileName=\"" + n +
            "\" accessKey=\"AKIDTEST\" secretKey=\"\" password=\"\" access=\"3\" accountNickname=\"\" "
            "disabledFeatures=\"0\" plusServer=\"\" />";
  return text + "</bucketList>";
}
