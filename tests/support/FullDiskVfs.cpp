#include "tests/support/FullDiskVfs.h"

#include <cstring>
#include <stdexcept>

namespace {

// A file of the layer: its own head, then the replaced layer's file in the same block.
struct ShimFile {
  sqlite3_file base;
  FullDiskVfs* owner;
  bool watched;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<ShimFile*>(f) + 1); }

bool Refuses(sqlite3_file* f) {
  auto* file = reinterpret_cast<ShimFile*>(f);
  return file->owner->Refuses(file->watched);
}

sqlite3_io_methods MakeMethods(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = [](sqlite3_file* f) {
    sqlite3_file* real = Real(f);
    const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
    f->pMethods = nullptr;
    return rc;
  };
  m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), p, n, o); };
  m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    if (Refuses(f)) return SQLITE_FULL;
    return Real(f)->pMethods->xWrite(Real(f), p, n, o);
  };
  m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
    if (Refuses(f)) return SQLITE_FULL;
    return Real(f)->pMethods->xTruncate(Real(f), size);
  };
  m.xSync = [](sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); };
  m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); };
  m.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
  m.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
  m.xCheckReservedLock = [](sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); };
  m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
    // Growing a file ahead of its writes is a write too.
    if (op == SQLITE_FCNTL_SIZE_HINT && Refuses(f)) return SQLITE_FULL;
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
  };
  m.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
  m.xDeviceCharacteristics = [](sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); };
  if (version >= 2) {
    m.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** p) {
      return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, p);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); };
  }
  if (version >= 3) {
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return Real(f)->pMethods->xFetch(Real(f), o, n, p);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); };
  }
  return m;
}

const sqlite3_io_methods* MethodsFor(int version) {
  static const sqlite3_io_methods v1 = MakeMethods(1);
  static const sqlite3_io_methods v2 = MakeMethods(2);
  static const sqlite3_io_methods v3 = MakeMethods(3);
  return version >= 3 ? &v3 : version == 2 ? &v2 : &v1;
}

}  // namespace

FullDiskVfs::FullDiskVfs(std::string nameContains) : nameContains_(std::move(nameContains)) {
  base_ = sqlite3_vfs_find(nullptr);
  if (!base_) throw std::runtime_error("no SQLite file layer");
  vfs_ = *base_;
  vfs_.zName = "kd-full-disk";
  vfs_.pNext = nullptr;
  vfs_.pAppData = this;
  vfs_.szOsFile = int(sizeof(ShimFile)) + base_->szOsFile;
  vfs_.xOpen = Open;
  sqlite3_vfs_register(&vfs_, 1);
}

FullDiskVfs::~FullDiskVfs() {
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(base_, 1);
}

bool FullDiskVfs::Refuses(bool watched) {
  if (!watched || !full_.load()) return false;
  refused_.fetch_add(1);
  return true;
}

int FullDiskVfs::Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  FullDiskVfs& self = *static_cast<FullDiskVfs*>(vfs->pAppData);
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->owner = &self;
  shim->watched = name && std::strstr(name, self.nameContains_.c_str()) != nullptr;
  sqlite3_file* real = Real(file);
  real->pMethods = nullptr;
  const int rc = self.base_->xOpen(self.base_, name, real, flags, outFlags);
  file->pMethods = real->pMethods ? MethodsFor(real->pMethods->iVersion) : nullptr;
  return rc;
}
