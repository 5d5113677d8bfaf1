/*
 * Reads a command's output to its end before pclose waits for the exit status, since a child
 * facing a full pipe would never finish.
 */
#include "tests/support/CommandOutput.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

std::string CommandOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (!pipe) return "";
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  return out;
}
