// Sending and receiving on the local HTTP server's connections (plain or TLS) with
// time-outs. The socket is non-blocking; waits use poll, so any descriptor number works.
// Any thread may call these, one thread per connection at a time.
#pragma once

typedef struct ssl_st SSL;

struct SocketInfo {
  int s = -1;          // the socket
  SSL* ssl = nullptr;  // the TLS connection over it, or null for a plain socket
};

// Sends every byte or throws: "xSocketTimeout" when the socket stays unwritable for
// timeout seconds, "xSendDisconnected" when the connection fails. A length of 0 or less
// sends nothing.
void sendwithtimeout(const SocketInfo& si, const char* data, int length, int timeout);
// The same under the name the service's connections use (DAVClient::SendData).
inline void SendAllWithTimeout(const SocketInfo& si, const char* data, int length, int timeout) {
  sendwithtimeout(si, data, length, timeout);
}

// One read of at most maxlen bytes: the count (0 when the peer closed), or -1 when
// nothing came within timeout seconds and throwOnTimeout is false ("xSocketTimeout"
// otherwise). Other failures raise "xRecvDisconnected".
int recvwithtimeout(const SocketInfo& si, char* buffer, int maxlen, int timeout, bool throwOnTimeout);

// Socket buffer sizes for a new socket: a size above 16383 is applied (SO_RCVBUF,
// SO_SNDBUF) and halved after each refusal while it is above 32767; smaller sizes leave
// the system's default. Each size is written back as finally applied (as asked when it
// was left alone).
void SetSocketBufferSizes(int s, int& receiveSize, int& sendSize);
