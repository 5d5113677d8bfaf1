/*
 * Starts an Xvfb server and learns from a pipe which display it took. Start only works out the
 * screen size; StartScreen launches the server with the pipe's write end, reads the number until a
 * newline, the end of the pipe or the deadline, and turns it into the display name.
 */
#include "tests/support/gui/XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

std::string XvfbDisplay::Start(int timeoutMs) {
  // Under GDK_SCALE the screen grows with it, so that windows keep the room they have at 1.
  int scale = 1;
  // A value of 2 gives 2560x2048. Text that is no number reads as 0 and is raised to 1; anything
  // above 4 is held at 4.
  if (const char* text = getenv("GDK_SCALE")) scale = std::clamp(atoi(text), 1, 4);
  return StartScreen(1280 * scale, 1024 * scale, timeoutMs);
}

std::string XvfbDisplay::StartScreen(int width, int height, int timeoutMs, bool endWithLastClient) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The write end becomes the server's descriptor 3, where it writes its display number.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  try {
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen};
    // Position 3 is just after the "3" that belongs to -displayfd, so the pair stays together.
    if (endWithLastClient) argv.insert(argv.begin() + 3, "-terminate");
    server_.Launch(argv, {}, fds[1]);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // With this copy closed, a server that dies early ends the pipe and read returns 0, instead of
  // leaving the loop to wait for the deadline.
  close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // anew.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    const std::string output = server_.Output();
    server_.Stop();
    throw std::runtime_error("Xvfb did not announce its display: " + output);
  }
  // The server's "7" and newline become ":7".
  name_ = ":" + number;
  return name_;
}
