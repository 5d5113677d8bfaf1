#include "tests/support/HeldPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

HeldPort::HeldPort(bool listening) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd_);
    throw std::runtime_error("bind on 127.0.0.1 failed");
  }
  port_ = ntohs(address.sin_port);
  if (listening) Listen();
}

HeldPort::~HeldPort() { Release(); }

void HeldPort::Listen() {
  if (fd_ >= 0 && listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
}

void HeldPort::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool HeldPort::AwaitConnection() const {
  pollfd waiting{fd_, POLLIN, 0};
  return poll(&waiting, 1, 60000) == 1;
}

std::string HeldPort::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
