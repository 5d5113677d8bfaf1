// A temporary folder for one test, removed with everything in it on destruction.
// Belongs to the test thread that made it.
#pragma once

#include <string>
#include <vector>

// A whole file's bytes ("" when it cannot be read), and a file written with exactly these bytes.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
// Writes the bytes over an existing file's from the offset on (damage for crash tests).
void OverwriteFileBytes(const std::string& path, long offset, const std::string& bytes);
// The names in a folder, sorted, without "." and ".." (none when it cannot be read).
std::vector<std::string> FolderEntryNames(const std::string& folder);

class TempDir {
 public:
  explicit TempDir(const char* prefix = "kdtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path of a name inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
