// Vault-database snapshots as a restore reads them back from storage
// (docs/vault-snapshots.md, docs/part-archives.md): the input is the downloaded archive,
// written to a file in a folder of its own (under /dev/shm) and decompressed by
// DecompressVaultDatabase, which picks the zip, gzip or bzip2 reader by its first bytes.
// A file the target writes is capped at 64 MiB (RLIMIT_FSIZE, SIGXFSZ ignored), so a
// small archive of a huge content fails its write instead of filling the disk. Beyond
// crashes, leaks and undefined behaviour the target aborts when:
// - anything leaves the reader but an "xFileDecompressFailed" KDException, or
//   "xFileWriteFailed" for an output at the cap;
// - a failure leaves an output file behind, or a success leaves none;
// - a content of at most 1 MiB, archived again by the writer of the same kind (parts of
//   the archiver's own size) and read back, is not the same content.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/db/BackupDB.h"
#include "backup/db/VaultDatabaseArchive.h"
#include "foundation/archive/KBz2Archiver.h"
#include "foundation/archive/KGzArchiver.h"
#include "foundation/archive/KZipArchiver.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFileOps.h"
#include "fuzz/FuzzSupport.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::WriteSeed;

namespace fs = std::filesystem;

constexpr rlim_t kOutputCap = 64 << 20;
constexpr size_t kRoundTripLimit = 1 << 20;

const fs::path& Folder() {
  static const fs::path* folder = [] {
    auto* f = new fs::path("/dev/shm/vault_archive_fuzz-" + std::to_string(getpid()));
    fs::remove_all(*f);
    fs::create_directories(*f);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Folder(), ignored);
    });
    signal(SIGXFSZ, SIG_IGN);
    rlimit cap{kOutputCap, kOutputCap};
    setrlimit(RLIMIT_FSIZE, &cap);
    return f;
  }();
  return *folder;
}

void WriteFile(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), std::streamsize(size));
  Check(bool(out));
}

std::string ReadFile(const fs::path& path) {
  std::string bytes;
  ReadWholeFileBytes(path.c_str(), bytes);
  return bytes;
}

size_t FileCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Folder())) n++;
  return n;
}

void WriteSeeds(const char* folder) {
  // Archives of each kind as the writers make them: a new vault database in one part, and
  // a short text in parts of 100 bytes (several zip entries, gzip flushes, bzip2 streams).
  const fs::path work = Folder();
  const fs::path database = work / "vault-backup.db";
  {
    BackupDB db;
    db.Open(database.c_str());
  }
  const fs::path text = work / "text";
  std::string lines;
  for (int i = 0; i < 12; i++) lines += "line " + std::to_string(i) + " of a short content to archive\n";
  WriteFile(text, lines.data(), lines.size());
  const struct {
    const char* name;
    const fs::path& source;
    int partSize;
  } shapes[] = {{"database", database, PartSize::WholeFile}, {"text-in-parts", text, 100}};
  for (const auto& shape : shapes) {
    const fs::path zip = work / "zip", gz = work / "gz", bz2 = work / "bz2";
    {
      KZipArchiver a;
      CompressFileWith(a, CStr(shape.source.c_str()), CStr(zip.c_str()), nullptr, shape.partSize);
    }
    {
      KGzArchiver a;
      CompressFileWith(a, CStr(shape.source.c_str()), CStr(gz.c_str()), nullptr, shape.partSize);
    }
    {
      KBz2Archiver a;
      CompressFileWith(a, CStr(shape.source.c_str()), CStr(bz2.c_str()), nullptr, shape.partSize);
    }
    for (const fs::path& p : {zip, gz, bz2}) {
      const std::string bytes = ReadFile(p);
      WriteSeed(folder, (std::string(shape.name) + "." + p.filename().string()).c_str(), bytes);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::WriteSeedsWhenAsked(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& folder = Folder();
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
  const fs::path archive = folder / "snapshot";
  WriteFile(archive, data, size);

  CStr output;
  try {
    output = DecompressVaultDatabase(CStr(archive.c_str()));
  } catch (KDException& e) {
    Check(e.code == xFileDecompressFailed || (e.code == xFileWriteFailed && size > 0));
    Check(FileCount() == 1);
    return 0;
  } catch (...) {
    std::abort();
  }
  Check(FileCount() == 2);
  Check(fs::exists(output.c_str()));
  if (fs::file_size(output.c_str()) > kRoundTripLimit) return 0;
  const std::string content = ReadFile(output.c_str());

  // The same content through the writer of the archive's kind.
  const fs::path again = folder / "again";
  const fs::path readBack = folder / "read-back";
  try {
    if (data[0] == 'P')
      CompressFile<KZipArchiver>(CStr(output.c_str()), CStr(again.c_str()), nullptr, PartSize::Auto);
    else if (data[0] == 'B')
      CompressFile<KBz2Archiver>(CStr(output.c_str()), CStr(again.c_str()), nullptr, PartSize::Auto);
    else
      CompressFile<KGzArchiver>(CStr(output.c_str()), CStr(again.c_str()), nullptr, PartSize::Auto);
    DecompressFile(CStr(again.c_str()), CStr(readBack.c_str()));
  } catch (...) {
    std::abort();
  }
  Check(ReadFile(readBack) == content);
  return 0;
}
