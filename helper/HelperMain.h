// The helper program's entry: its settings from the command line, the process set up
// (file-creation mask 022, the real user id 0 asked for, broken pipes ignored), the
// socket handed over by systemd or bound at the helperSocketPath setting (0660, owner
// root, group the admin group), then connections served until the process is ended.
#pragma once

// Each argument is "--<setting name>=<value>" of a setting of the program. Answers the
// process's exit status: 2 for an unknown argument, 1 when the socket cannot be had.
int RunHelper(int argc, char** argv);
