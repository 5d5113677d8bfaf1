/*
 * Moves bytes over a non-blocking socket, plain or TLS, by trying the operation first and polling
 * once it would block. sendwithtimeout loops until all bytes are out, recvwithtimeout until one
 * read gives bytes or the end of the stream. The time-out covers a single wait, so a transfer that
 * keeps progressing may last much longer in total.
 */
#include "net/http/KestrelSocketIO.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelLocalTime.h"

namespace {

// A would-block outcome of the last operation, and which readiness to wait for.
enum class Block { kNone, kRead, kWrite };

// Call it right after the failed operation and on the same thread: SSL_get_error also looks at the
// thread's error queue, which is why the callers clear that queue first.
Block SSLBlock(SSL* ssl, int ret) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return Block::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Block::kWrite;
    case SSL_ERROR_SYSCALL:
      return errno == EINTR ? Block::kWrite : Block::kNone;
    default:
      return Block::kNone;
  }
}

// poll's answer for one socket: > 0 ready, 0 timed out, < 0 failed.
int WaitFor(int s, Block block, int timeout) {
  pollfd p{};
  p.fd = s;
  p.events = block == Block::kRead ? POLLIN : POLLOUT;
  return poll(&p, 1, timeout * 1000);
}

// Applies one buffer size, halving it after refusals; answers the size applied.
int ApplyBufferSize(int s, int option, int size) {
  // A request for 100000 that keeps being refused is tried as 100000, 50000 and 25000, and stops
  // there because 25000 is not above 32767.
  if (size <= 16383) return size;
  for (;;) {
    if (setsockopt(s, SOL_SOCKET, option, &size, sizeof size) == 0 || size <= 32767) return size;
    size /= 2;
  }
}

// Logs a read or wait that took longer than the time-out allows.
void LogSlow(const char* label, const char* call, uint32_t started, int timeout) {
  // Unsigned subtraction stays right across a wrap of the tick counter. With a timeout of 20,
  // logging starts above 21000 ms.
  const uint32_t elapsed = GetTickCountMs() - started;
  if (DebugLevel() > 2 && elapsed > uint32_t(timeout) * 1000 + 1000) {
    KD_LOG(3, "TC Fail: %s (%d) - %s", label, static_cast<int>(elapsed), call);
  }
}

}  // namespace

void sendwithtimeout(const SocketInfo& si, const char* data, int length, int timeout) {
  int sent = 0;
  while (sent < length) {
    int n;
    Block block = Block::kNone;
    if (si.ssl) {
      ERR_clear_error();
      // After a would-block OpenSSL wants the same write repeated; sent moves only on success, so
      // the next pass gives the same pointer and length.
      n = SSL_write(si.ssl, data + sent, length - sent);
      if (n <= 0) block = SSLBlock(si.ssl, n);
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE, which
      // by default ends the process.
      n = static_cast<int>(send(si.s, data + sent, size_t(length - sent), MSG_NOSIGNAL));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) block = Block::kWrite;
    }
    if (block != Block::kNone) {
      const int ready = WaitFor(si.s, block, timeout);
      if (ready == 0) KD_THROW(xSocketTimeout, "Connection timeout while sending data");
      if (ready < 0 && errno != EINTR) KD_THROW(xSendDisconnected, "Send Select Error: %d", errno);
      continue;
    }
    if (n <= 0) KD_THROW(xSendDisconnected, "Disconnected while sending (%d)", errno);
    sent += n;
  }
}

int recvwithtimeout(const SocketInfo& si, char* buffer, int maxlen, int timeout, bool throwOnTimeout) {
  // Reads before polling, because TLS data already decrypted inside the SSL object does not make
  // the socket readable.
  for (;;) {
    int n;
    Block block = Block::kNone;
    uint32_t started = GetTickCountMs();
    if (si.ssl) {
      ERR_clear_error();
      // A leftover errno would make a peer that closed without a TLS close message look like a
      // failure instead of the end of the stream.
      errno = 0;
      n = SSL_read(si.ssl, buffer, maxlen);
      LogSlow("recvwithtimeout (ssl)", "ret = SSL_read(si->ssl, buffer, maxlen);", started, timeout);
      if (n > 0) return n;
      const int error = SSL_get_error(si.ssl, n);
      if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && n == 0 && errno == 0)) return 0;
      block = SSLBlock(si.ssl, n);
    } else {
      n = static_cast<int>(recv(si.s, buffer, size_t(maxlen), 0));
      LogSlow("recvwithtimeout (nonssl)", "ret = recv(si->s, buffer, maxlen, 0);", started, timeout);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) block = Block::kRead;
    }
    if (block == Block::kNone) KD_THROW(xRecvDisconnected, "Disconnected while waiting for data (%d)", errno);
    started = GetTickCountMs();
    const int ready = WaitFor(si.s, Block::kRead, timeout);
    LogSlow("recvwithtimeout (select)", "ret = poll(&p, 1, timeout * 1000);", started, timeout);
    if (ready == 0) {
      if (!throwOnTimeout) return -1;
      KD_THROW(xSocketTimeout, "Connection timeout while waiting for data (%d)", timeout);
    }
  }
}

void SetSocketBufferSizes(int s, int& receiveSize, int& sendSize) {
  sendSize = ApplyBufferSize(s, SO_SNDBUF, sendSize);
  receiveSize = ApplyBufferSize(s, SO_RCVBUF, receiveSize);
}
