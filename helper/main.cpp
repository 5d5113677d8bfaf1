/*
 * Hands the process's arguments to RunHelper and returns its result as exit status.
 */
#include "helper/HelperMain.h"

int main(int argc, char** argv) { return RunHelper(argc, argv); }
