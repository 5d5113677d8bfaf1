// KFoundBackupFileList: a list of found files (name, size, check state) that crosses the
// service link as an XML-RPC struct (docs/backup-search.md); the backup-selection model
// fills it. Belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"
#include "foundation/xmlrpc/KXRSerializable.h"

struct KFoundBackupFile : KestrelListNode<1> {
  CStr filename;
  int64_t size = 0;
  int32_t checkState = 0;
};

class KFoundBackupFileList : public KestrelList<KFoundBackupFile, KNullMutex, 0>, public KXRDirectlySerializable {
 public:
  KFoundBackupFileList() = default;
  ~KFoundBackupFileList() override { RemoveAll(true); }

  // A new entry at the end.
  KFoundBackupFile* Add(const char* filename, int64_t size, int32_t checkState);

  // <struct> with the member "files": an array of structs filename, size, checkState.
  void Serialize(CStr& out) const override;
  // Appends the files of a <value> element; a missing struct, member, name, value or
  // array data throws xXMLParseFailed (the files read before stay).
  void Deserialize(const KXMLElement& value) override;
};
