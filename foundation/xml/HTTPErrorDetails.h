#pragma once

#include "foundation/base/KDException.h"

// Fills the server code, message and time from an HTTP error reply held in the exception
// and completes its message; given as KDHTTPReply::readDetails.
void ReadHTTPErrorDetails(KDException& e);
