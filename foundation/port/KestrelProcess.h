// Port layer: the calling process itself (its user, its file-creation mask, the broken-
// pipe signal) and running another program with its output read back. Any thread may
// call these.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/base/CStr.h"

// The process's real user id.
uid_t GetRealUserID();

// Sets the file-creation mask (umask); answers the previous one.
unsigned SetFileCreationMask(unsigned mask);

// Asks for the real user id 0 (setuid(0)); answers the system's error number, 0 when it
// was granted.
int BecomeRoot();

// Writes to a connection whose reader has gone fail with EPIPE instead of ending the
// process.
void IgnoreBrokenPipes();

// How a program run by RunProgram ended.
struct ProgramRun {
  // The system's error number when the program could not be started (not found, not
  // executable ...); 0 when it ran. The other fields then say nothing.
  int startError = 0;
  // Its exit status, or the number of the signal that ended it.
  int exitStatus = 0;
  bool signalled = false;
  // Standard output and standard error together, when captured: at most the limit's
  // bytes, the rest read and dropped.
  CStr output;
  bool outputCut = false;
};

// Runs argv[0] (looked up on PATH when it holds no '/') with the arguments that follow,
// this process's environment and standard input from /dev/null, and waits for it to
// end. With captureOutput its standard output and standard error go to one pipe that is
// read to its end (outputLimit bytes kept); without, they are this process's own. No
// descriptor of this process but those three reaches the program.
ProgramRun RunProgram(const std::vector<CStr>& argv, bool captureOutput, size_t outputLimit);
// The same with input (at most kProgramInputLimit bytes) on its standard input, then end
// of file: for secrets a program reads, which never go on its command line.
constexpr size_t kProgramInputLimit = 16384;
ProgramRun RunProgramWithInput(const std::vector<CStr>& argv, const std::string* input, bool captureOutput,
                               size_t outputLimit);
