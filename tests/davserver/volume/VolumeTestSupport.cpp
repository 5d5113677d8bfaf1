/*
 * Runs one HTTP exchange over its own loopback connection and splits the raw answer into status,
 * head and body, probes whether a port accepts connections, and parks reads of one path in a disk
 * wrapper. The wrapper's readers and the test share the held path and a count of waiters under one
 * mutex: Hold comes before the read, Waiting shows that the reader has arrived, and Release wakes
 * it.
 */
#include "tests/davserver/volume/VolumeTestSupport.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/vocabulary/DirectoryList.h"
#include "tests/davserver/EchoServer.h"

std::string HttpReply::Header(const std::string& name) const {
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    const size_t colon = line.find(':');
    // The colon has to sit right at the name's length, so "Content" does not match
    // "Content-Length: 5".
    if (colon != std::string::npos && colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0)
      return line.substr(colon + 1 + (line[colon + 1] == ' ' ? 1 : 0));
    at = next;
  }
  return "";
}

HttpReply Exchange(int port, const std::string& method, const std::string& target, const std::string& headers,
                   const std::string& body, const std::string& host) {
  const int fd = ConnectTo(port);
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  if (host != "-") request += "Host: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\n";
  request += headers;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  SendAll(fd, request);
  std::string raw;
  // A HEAD answer may announce a length that no body follows, so reading stops at the blank line.
  if (method == "HEAD") {
    char c;
    while (raw.size() < 4 || raw.compare(raw.size() - 4, 4, "\r\n\r\n") != 0) {
      if (recv(fd, &c, 1, 0) != 1) break;
      raw.push_back(c);
    }
  } else {
    raw = ReadResponse(fd, 20000);
  }
  close(fd);
  HttpReply reply;
  const size_t end = raw.find("\r\n\r\n");
  reply.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
  if (end != std::string::npos) reply.body = raw.substr(end + 4);
  // The code starts at offset 9, after "HTTP/1.1 "; a shorter or empty answer leaves status 0.
  if (raw.size() > 12) reply.status = std::atoi(raw.c_str() + 9);
  return reply;
}

bool PortAnswers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return connected;
}

void GateDisk::Hold(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  held_ = path;
}

void GateDisk::Release() {
  std::lock_guard<std::mutex> guard(lock_);
  held_.clear();
  changed_.notify_all();
}

int GateDisk::Waiting() {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_;
}

void GateDisk::ReadFile(const char* path, DiskDataCallback callback, void* userData, bool noTracking, bool noCache,
                        int64_t logID) {
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (!held_.empty() && held_ == path) {
      ++waiting_;
      // The wait gives up the lock, so Release can get in; after 30 seconds the read goes on even
      // if still held.
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.empty(); });
      --waiting_;
    }
  }
  disk_.ReadFile(path, callback, userData, noTracking, noCache, logID);
}
