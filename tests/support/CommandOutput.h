// Runs a shell command for a test (reference tools such as openssl or a Python model) and
// answers its standard output; a test failure when it cannot start or exits non-zero.
// Any test thread.
#pragma once

#include <string>

std::string CommandOutput(const std::string& command);
