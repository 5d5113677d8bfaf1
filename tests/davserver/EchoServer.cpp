/*
 * Serves requests whose answers tell a test what the server parsed, and gives the test thread
 * blocking socket calls to send them and check the replies. A request goes out through ConnectTo
 * and SendAll, a handler builds a text body from the path, the query, the peer or the request
 * body, and ReadResponse takes back exactly one answer. WithoutDate and TextAnswer then bring the
 * actual and expected text to the same form, so whole responses can be compared as strings. Socket
 * failures are recorded as non-fatal test failures, so the test goes on after them.
 */
#include "tests/davserver/EchoServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "foundation/base/KDException.h"

namespace {

// With KD_TEST_OPEN_DESCRIPTORS=n, every test of the folder runs with the descriptor
// limit raised and n descriptors open first, so the server's own are all above them.
const bool g_descriptorsOpened = [] {
  const char* text = getenv("KD_TEST_OPEN_DESCRIPTORS");
  const int n = text ? atoi(text) : 0;
  if (n <= 0) return false;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // The soft limit can go no higher than the hard one; with n = 2000 and a high enough hard limit
  // it becomes 6096, leaving room above the descriptors opened here.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t(n) + 4096);
  setrlimit(RLIMIT_NOFILE, &limit);
  // These stay open for the life of the process: the system hands out the lowest free number, so
  // closing them would let later sockets get low numbers again.
  for (int i = 0; i < n; i++) open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}();

}  // namespace

void EchoClient::OnGet() {
  const std::string path = Path();
  if (path == "/throw/kd") KD_THROW(xInvalidSettingsData, "handler failed on purpose");
  if (path == "/throw/std") throw std::runtime_error("plain failure");
  // The answer goes out before the throw, so the exception leaves the handler when a response has
  // already been sent.
  if (path == "/throw/late" || path == "/throw/notconfigured") {
    SendTextResponse(200, "answered");
    if (path == "/throw/late") KD_THROW(xInvalidSettingsData, "failed after answering");
    KD_THROW(xNotConfigured, "not configured");
  }
  if (path == "/peer") {
    // Credentials are read only for a known peer. The casts to int64_t keep -1 negative; mixed
    // with an unsigned uid it would print as a large number.
    const std::string body = "local=" + std::to_string(IsLocalSocket()) + " port=" + std::to_string(ListenPort()) +
                             " known=" + std::to_string(PeerKnown()) +
                             " uid=" + std::to_string(PeerKnown() ? int64_t(Credentials().uid) : -1) +
                             " gid=" + std::to_string(PeerKnown() ? int64_t(Credentials().gid) : -1) + "\n";
    SendResponse(200, "text/plain", body.data(), int64_t(body.size()));
    return;
  }
  // A prefix test: rfind from position 0 can match only at the start. Skipping those 8 characters,
  // "/status/404" yields 404.
  if (path.rfind("/status/", 0) == 0) {
    SendTextResponse(atoi(path.c_str() + 8), "status");
    return;
  }
  const std::string body = "path=" + path + "\nquery=" + (Query() ? Query() : "-") + "\n";
  SendResponse(200, "text/plain", body.data(), int64_t(body.size()));
}

void EchoClient::OnPost() { Echo(200); }
void EchoClient::OnPut() { Echo(201); }

bool EchoClient::AllowContinue() { return strncmp(Path(), "/refuse", 7) != 0; }

// Takes the body whole if it was buffered before the handler ran, else pulls it in pieces until
// GetSocketData returns false. Nothing is sent before the body is complete, so a failed read can
// still be answered with 400. Lengths are passed explicitly, so zero bytes in a body survive.
void EchoClient::Echo(int code) {
  std::string body;
  if (const char* buffered = BufferedBody()) {
    body.assign(buffered, size_t(BufferedBodyLength()));
  } else {
    try {
      char piece[4096];
      int count = 0;
      while (GetSocketData(piece, count, sizeof piece, kBodyTimeout)) body.append(piece, size_t(count));
    } catch (KDException& e) {
      SendTextResponse(400, CStr::Format("%d %s", e.code, e.errorDetails).c_str());
      return;
    }
  }
  SendResponse(code, "text/plain", body.data(), int64_t(body.size()));
}

RunningEchoServer::RunningEchoServer() {
  // Port 0 lets the system pick a free port, so the real number has to be asked for once the
  // socket is added.
  server_.AddListenSocket("127.0.0.1", 0);
  port_ = server_.ListenPort(0);
  server_.Start();
}

// Stops the server while server_ is still whole; members are destroyed only after this body.
RunningEchoServer::~RunningEchoServer() { server_.Stop(); }

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to " << port << " failed: " << strerror(errno);
  }
  const int one = 1;
  // Without this, small writes could be held back and joined, and tests that send a request in
  // pieces rely on each leaving promptly.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int ConnectToPath(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to " << path << " failed: " << strerror(errno);
  }
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
    // the whole test process. send may also take only part of the bytes, hence the loop.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send failed: " << strerror(errno);
      return;
    }
    sent += size_t(n);
  }
}

namespace {

// One read with a time-out: the count, 0 when closed, -1 on time-out or error.
ssize_t ReadSome(int fd, char* buffer, size_t size, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return -1;
  const ssize_t n = recv(fd, buffer, size, 0);
  // A failed recv, such as on a reset connection, counts as closed, so -1 is left for poll's
  // time-out or failure.
  return n < 0 ? 0 : n;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string ReadResponse(int fd, int timeoutMs) {
  // One deadline covers the whole response, so bytes that trickle in do not extend it.
  const int64_t end = Now() + timeoutMs;
  std::string data;
  size_t wanted = std::string::npos;
  while (data.size() < wanted) {
    const int64_t left = end - Now();
    if (left <= 0) return "";
    char c;
    // Byte by byte, so that nothing of a following response is taken.
    const ssize_t n = ReadSome(fd, &c, 1, int(left));
    if (n <= 0) return "";
    data.push_back(c);
    // Until the blank line arrives the wanted size is unknown. Then it is the head plus
    // Content-Length: a head of 120 bytes announcing 16 gives 136. Without that header the
    // response ends at the blank line.
    if (wanted == std::string::npos && data.size() >= 4 && data.compare(data.size() - 4, 4, "\r\n\r\n") == 0) {
      const size_t at = data.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
      wanted = data.size() + length;
    }
  }
  return data;
}

bool ReadableWithin(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

bool ClosedWithin(int fd, int timeoutMs) {
  // The deadline is fixed up front, so a peer that keeps sending cannot prolong the wait.
  const int64_t end = Now() + timeoutMs;
  char buffer[4096];
  for (;;) {
    const int64_t left = end - Now();
    if (left <= 0) return false;
    const ssize_t n = ReadSome(fd, buffer, sizeof buffer, int(left));
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

std::string WithoutDate(const std::string& response) {
  // "Thu, 01 Jan 1970 00:00:00 GMT": A upper case, a lower case, 9 a digit.
  static const char kShape[] = "Aaa, 99 Aaa 9999 99:99:99 GMT";
  const size_t length = sizeof kShape - 1;
  const auto fits = [&](size_t at) {
    if (at + length > response.size()) return false;
    for (size_t i = 0; i < length; i++) {
      const char c = response[at + i];
      const char k = kShape[i];
      if (k == 'A' ? !isupper(c) : k == 'a' ? !islower(c) : k == '9' ? !isdigit(c) : c != k) return false;
    }
    return true;
  };
  std::string out;
  size_t from = 0;
  for (size_t at = response.find("Date: "); at != std::string::npos; at = response.find("Date: ", at + 1)) {
    // A value of another shape is skipped without moving from, so it is copied unchanged with the
    // next stretch of text.
    if (!fits(at + 6)) continue;
    out.append(response, from, at + 6 - from).append("{date}");
    from = at + 6 + length;
  }
  return out.append(response, from, std::string::npos);
}

std::string TextAnswer(int code, const std::string& reason, const std::string& body, bool textPlain) {
  // The comparison is exact, so header order and spelling matter here. The body
  // "path=/x\nquery=-\n" gives Content-Length 16.
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nServer: Kestrel Disk DAV\r\nDate: {date}\r\n" +
         (textPlain ? "Content-Type: text/plain\r\n" : "") + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::pair<std::string, int> RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {"popen failed", -1};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // Output is read to its end first, so the command cannot block on a full pipe while pclose waits
  // for it.
  const int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
