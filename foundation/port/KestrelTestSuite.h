// The built-in self tests of the test role ("--test"): the volume enumeration and the
// volume check over sample paths, written to the debug log for a person to read (the
// file is written at debug level 5). Run on the main thread.
#pragma once

// Runs the tests in order; false when one failed (its error is logged).
bool RunTestSuite();
// One line per mounted volume; false when the volumes cannot be listed.
bool RunVolumeEnumerationTest();
// IsVolumeAvailable over the sample paths, one line each.
bool RunPathChecker();
