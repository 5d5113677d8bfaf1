// kd_vault_demo: backs a sample folder up into a new backup vault on a local s3rver,
// encrypted with a generated password (printed), restores it into a fresh folder and
// compares both trees (bytes, modes, times, links, extended attributes) while walking
// them. Prints a summary with each step's MB/s; exits 1 on any difference or failure, 2
// when s3rver cannot be started.
//
//   kd_vault_demo [--folder <path>] [--s3rver <s3rver.js>] [--keep]
//
// Without --folder a sample tree is made: nested folders, files of 0, 40 and 100 bytes,
// 32 MiB of text and 32 MiB of random bytes, a symbolic link, extended attributes and a
// hard-linked pair. --keep leaves the sample, the restored tree and s3rver's store (the
// encrypted vault) behind, and nothing else.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/LocalVault.h"
#include "tools/TreeCompare.h"

namespace fs = std::filesystem;

namespace {

constexpr char kVault[] = "9c3e1d5a-2b7f-4e80-a1d6-demo-vault";

void MakeSample(const std::string& root) {
  fs::create_directories(root + "/documents/letters/2024");
  fs::create_directories(root + "/media");
  std::ofstream(root + "/documents/empty.txt");
  std::ofstream(root + "/documents/forty.txt") << "forty bytes of text, kept inline in row\n";
  std::ofstream(root + "/documents/letters/2024/hundred.txt") << std::string(99, 'h') << "\n";
  localvault::WriteTextFile(root + "/documents/letters/book.txt", 32 * localvault::kMiB, 7);
  localvault::WriteRandomFile(root + "/media/noise.bin", 32 * localvault::kMiB, 9);
  std::ofstream(root + "/documents/original.txt") << "one file under two names\n";
  fs::create_hard_link(root + "/documents/original.txt", root + "/media/second-name.txt");
  fs::create_symlink("../documents/forty.txt", root + "/media/shortcut");
  const std::string tagged = root + "/documents/letters/2024/hundred.txt";
  setxattr(tagged.c_str(), "user.colour", "green", 5, 0);
  setxattr((root + "/documents").c_str(), "user.note", "a folder with an attribute", 26, 0);
  chmod((root + "/documents/letters").c_str(), 0750);
  chmod((root + "/documents/forty.txt").c_str(), 0600);
}

double MBps(int64_t bytes, double seconds) {
  return seconds > 0 ? double(bytes) / double(localvault::kMiB) / seconds : 0;
}

// Backs folder up into a new encrypted vault on an s3rver storing into store, restores
// it into restored and compares; answers the exit status.
int BackUpRestoreAndCompare(const std::string& s3rver, const std::string& store, const std::string& folder,
                            const std::string& restored) {
  localvault::Servers servers(s3rver, store);
  if (!servers.Error().empty()) {
    std::fprintf(stderr, "%s\n", servers.Error().c_str());
    return 2;
  }
  std::printf("s3rver on 127.0.0.1:%d, store %s\n", servers.S3Port(), store.c_str());
  localvault::VaultSetup setup;
  setup.password = localvault::NewPassword();
  if (setup.password.empty()) {
    std::fprintf(stderr, "the random generator failed\n");
    return 1;
  }
  std::printf("vault    encrypted  password %s\n", setup.password.c_str());

  const TreeWalkTotals original = MeasureTree(folder);
  const int64_t bytes = original.bytes;
  localvault::Vault vault(servers, "demo", kVault, setup);

  const double backupSeconds = vault.Backup(folder);
  const int backupId = vault.NewestBackup();
  // Each line counts the tree on disk the same way (entries: files, folders and links
  // below the root; MB: the bytes of its files), so the lines agree when nothing was lost.
  std::printf("backup   %-10s %lld entries, %.1f MB in %.2f s: %.1f MB/s (%s)\n", backupId ? "done" : "FAILED",
              (long long)original.entries, double(bytes) / localvault::kMiB, backupSeconds, MBps(bytes, backupSeconds),
              vault.Log().LastOutcome().c_str());
  if (backupId == 0) return 1;

  const double restoreSeconds = vault.Restore(backupId, folder, restored);
  const TreeWalkTotals written = MeasureTree(restored);
  std::printf("restore  %-10s %lld entries, %.1f MB into %s in %.2f s: %.1f MB/s (%s)\n", "done",
              (long long)written.entries, double(written.bytes) / localvault::kMiB, restored.c_str(), restoreSeconds,
              MBps(bytes, restoreSeconds), vault.Log().LastOutcome().c_str());

  const auto compareStart = std::chrono::steady_clock::now();
  const TreeWalkTotals compared =
      CompareTreesWhileWalking(folder, restored, [](const std::string& line) { std::printf("  %s\n", line.c_str()); });
  const double compareSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - compareStart).count();
  if (compared.differences == 0 && vault.Log().Errors() == 0) {
    std::printf(
        "compare  identical  bytes, modes, times, links and attributes of %lld entries in %.2f s: "
        "%.1f MB/s\n",
        (long long)compared.entries, compareSeconds, MBps(2 * compared.bytes, compareSeconds));
    return 0;
  }
  std::printf("compare  DIFFERENT  %lld entries differ, %d errors\n", (long long)compared.differences,
              vault.Log().Errors());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  std::string s3rver = "build-release/peers/node_modules/s3rver/bin/s3rver.js";
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--folder" && i + 1 < argc) {
      folder = argv[++i];
    } else if (arg == "--s3rver" && i + 1 < argc) {
      s3rver = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr, "usage: %s [--folder <path>] [--s3rver <s3rver.js>] [--keep]\n", argv[0]);
      return 1;
    }
  }

  if (!folder.empty()) {
    // A folder that is not there is said as such, not counted as a backup of nothing.
    std::error_code error;
    const fs::path given = fs::absolute(folder).lexically_normal();
    if (!fs::is_directory(given, error)) {
      std::fprintf(stderr, "%s: no folder at %s%s%s\n", argv[0], given.c_str(), error ? ": " : "",
                   error ? error.message().c_str() : "");
      return 2;
    }
  }

  const std::string work = localvault::TempPath("demo");
  const bool sample = folder.empty();
  if (sample) {
    folder = work + "/sample";
    MakeSample(folder);
  }
  folder = fs::absolute(folder).lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string restored = work + "/restored/" + fs::path(folder).filename().string();

  const int status = BackUpRestoreAndCompare(s3rver, work + "/s3rver", folder, restored);
  if (keep) {
    std::printf("kept: %s (%sthe restored tree and s3rver's store)\n", work.c_str(), sample ? "the sample, " : "");
  } else {
    fs::remove_all(work);
  }
  return status;
}
