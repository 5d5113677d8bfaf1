// An Xvfb server on a display of its own, for the GUI tests of one test program. It picks
// a free display itself (-displayfd), ends with its last client (-terminate) and is ended
// by its pid when the object goes; the kernel ends it when the test program dies.
// Used from the thread that started it (the test program's main thread).
#pragma once

#include <string>

#include "tests/support/PeerProcess.h"

class XvfbDisplay {
 public:
  XvfbDisplay() = default;
  ~XvfbDisplay() { Stop(); }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // Starts the server (1280x1024x24, no TCP) and answers its display name (":N").
  // Throws std::runtime_error with the server's output when it does not come up.
  std::string Start(int timeoutMs = 10000);
  // The same with a screen of that many pixels, whatever GDK_SCALE says. A server whose
  // clients are all other programs (each connecting and leaving) stays until stopped:
  // endWithLastClient false (it still ends with this process, as every peer does).
  std::string StartScreen(int width, int height, int timeoutMs = 10000, bool endWithLastClient = true);
  void Stop() { server_.Stop(); }
  const std::string& Name() const { return name_; }
  pid_t Pid() const { return server_.Pid(); }

 private:
  PeerProcess server_;
  std::string name_;
};
