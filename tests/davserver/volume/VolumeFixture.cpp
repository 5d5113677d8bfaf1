#include "tests/davserver/volume/VolumeFixture.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/writeback/KestrelDiskAsync.h"
#include "tests/davserver/EchoServer.h"
#include "tests/disk/support/DiskTestSupport.h"

std::string ReadUntilClosed(int fd, int timeoutMs, bool* closed) {
  if (closed) *closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string data;
  char buffer[8192];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return data;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (closed) *closed = true;
      return data;
    }
    data.append(buffer, size_t(n));
  }
}

void VolumeDiskTest::SetUp() {
  BucketManagerTest::SetUp();
  disk_ = Start().ActiveDisk();
  ASSERT_NE(disk_, nullptr);
  server_ = std::make_unique<KDServer>(50);
  server_->SetOnlineCheck([] { return true; });
  server_->OpenPropertyStore(properties_.File("properties.db").c_str());
  server_->AddListenSocket("127.0.0.1", 0);
  server_->AddDiskMapping(disk_, "/disk", false);
  server_->Start();
  port_ = server_->ListenPort(0);
}

void VolumeDiskTest::TearDown() {
  if (server_) server_->Stop();
  server_.reset();
  BucketManagerTest::TearDown();
}

std::string VolumeDiskTest::Send(const std::string& head, const std::string& body) {
  std::string request = head + "\r\nHost: " + Host() + "\r\nConnection: close\r\n";
  if (head.find("Transfer-Encoding: chunked") == std::string::npos)
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  const int fd = ConnectTo(port_);
  SendAll(fd, request);
  std::string answer = ReadUntilClosed(fd);
  close(fd);
  return answer;
}

int AnswerStatus(const std::string& answer) {
  const size_t space = answer.find(' ');
  return space == std::string::npos ? 0 : std::atoi(answer.c_str() + space + 1);
}

std::string AnswerHeader(const std::string& answer, const std::string& name) {
  const size_t headEnd = answer.find("\r\n\r\n");
  const std::string key = "\r\n" + name + ": ";
  const size_t at = answer.find(key);
  if (at == std::string::npos || at > headEnd) return "";
  const size_t start = at + key.size();
  return answer.substr(start, answer.find("\r\n", start) - start);
}

std::string AnswerBody(const std::string& answer) {
  const size_t headEnd = answer.find("\r\n\r\n");
  return headEnd == std::string::npos ? "" : answer.substr(headEnd + 4);
}

void VolumeDiskTest::Put(const std::string& path, const std::string& data) {
  const size_t slash = path.rfind('/');
  if (slash > 0) CreateDiskDirectoryTree(*disk_, path.substr(0, slash).c_str(), 0);
  StringSource source(data);
  disk_->WriteFile(path.c_str(), int64_t(data.size()), StringSource::Read, &source, false, false, nullptr, nullptr,
                   nullptr, 0, nullptr);
}

bool VolumeDiskTest::Exists(const std::string& path) { return disk_->GetFileInfo(path.c_str()) != nullptr; }

std::string VolumeDiskTest::Read(const std::string& path) {
  StringSink sink;
  disk_->ReadFile(path.c_str(), StringSink::Write, &sink, false, true, 0);
  return sink.data;
}

bool VolumeDiskTest::Drained() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (manager_->WriteBack()->QueuedCount() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string VolumeDiskTest::Stored(const std::string& path) {
  KestrelDiskBase& stored = *manager_->Disk();
  std::unique_ptr<DirectoryEntry> entry = stored.GetFileInfo(path.c_str());
  if (!entry) return "-";
  if (entry->isDirectory) return "/";
  StringSink sink;
  stored.ReadFile(path.c_str(), StringSink::Write, &sink, true, true, 0);
  return sink.data;
}
