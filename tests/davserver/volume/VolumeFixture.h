// The volume on a free port of 127.0.0.1 over the per-disk fixture's format 2.0 disk of
// s3rver, mapped at "/disk" (Finder files off), online, keeping dead properties in a
// file of its own; requests over raw sockets with
// this server's Host, and the disk's state read directly. Used from the test thread.
#pragma once

#include <memory>
#include <string>

#include "davserver/volume/KDServer.h"
#include "disk/base/KestrelDiskAPI.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/support/TempDir.h"

// The status code of an answer, a header's value ("" when absent), the body.
int AnswerStatus(const std::string& answer);
std::string AnswerHeader(const std::string& answer, const std::string& name);
std::string AnswerBody(const std::string& answer);

class VolumeDiskTest : public BucketManagerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The request's head lines ("METHOD /path HTTP/1.1", then headers, no blank line) with
  // "Host: 127.0.0.1:<port>" and a Content-Length of the body added (unless chunked), sent
  // on a new connection; the whole answer, read until the connection closes.
  std::string Send(const std::string& head, const std::string& body = "");
  static int Status(const std::string& answer) { return AnswerStatus(answer); }
  static std::string Header(const std::string& answer, const std::string& name) { return AnswerHeader(answer, name); }
  static std::string Body(const std::string& answer) { return AnswerBody(answer); }

  // The disk's side. Put makes the missing folders first, as the volume's clients do.
  void Put(const std::string& path, const std::string& data);
  bool Exists(const std::string& path);
  std::string Read(const std::string& path);
  KestrelDiskAPI& Disk() { return *disk_; }
  // Waits until the write-back queue has carried out every operation (false: two minutes
  // passed first).
  bool Drained();
  // "-" absent, "/" a folder, else a file's contents, as the disk itself stores it
  // (below the write-back queue).
  std::string Stored(const std::string& path);
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  TempDir properties_{"volume-properties"};
  std::unique_ptr<KDServer> server_;
  KestrelDiskAPI* disk_ = nullptr;
  int port_ = 0;
};

// Reads from the socket until the peer closes it or the time passes (closed, when given,
// says which).
std::string ReadUntilClosed(int fd, int timeoutMs = 10000, bool* closed = nullptr);
