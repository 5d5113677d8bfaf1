// Runs one test of the running test program in a child process (crash tests kill it, or
// it kills itself): the program again, filtered to that test, disabled tests included,
// with this process's environment and some variables more; its temporary folders go into
// one of this process's, removed when this process ends. The child is killed when the
// thread that started it ends. Used from one test thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Starts the child; extraEnv holds "NAME=value" texts, which replace this process's
// variables of the same names. Answers its pid (-1 when it could
// not start); the caller waits for it.
pid_t StartTestChild(const std::string& testName, const std::vector<std::string>& extraEnv);
// The same, the child in a mount namespace of its own (needs root): what it mounts is
// seen by it alone and goes when it ends, however it ends. A child that cannot have one
// ends with "exit 125".
pid_t StartTestChildWithOwnMounts(const std::string& testName, const std::vector<std::string>& extraEnv);
// Waits for the child; answers how it ended: "killed" (SIGKILL), "signal" (another
// signal) or "exit <code>".
std::string AwaitTestChild(pid_t child);
// How a wait status says a child ended, in the same words.
std::string DescribeChildEnd(int status);
