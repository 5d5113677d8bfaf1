// A sample exception that uses every field of the exception form, and a comparison of
// two exceptions field by field, locations and inner exceptions included.
#pragma once

#include "foundation/base/KDException.h"

// Code xHTTPBadResult with an HTTP reply, server fields, a report key, a 64-bit time,
// three appended locations and an inner exception (itself with one appended location);
// its texts hold "<", "&" and '"'.
KDException SampleException();

// Non-fatal expectations that b has every field, location and inner exception of a.
void ExpectSameException(const KDException& a, const KDException& b);
