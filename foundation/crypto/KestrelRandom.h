// Random texts and numbers from OpenSSL's generator (RAND_bytes). Any thread may call
// these. A generator failure throws "xRandomKeyGenerationFailed" rather than handing
// out predictable values.
#pragma once

#include <cstdint>

// Writes min(length, 64) rounded down to even random lowercase hex characters and a NUL
// into buffer (room for the text and the NUL): 7 gives 6 characters, 0 and 1 none.
void RandomHexString(char* buffer, int length);

// 32 random bits.
uint32_t RandomUInt32();

constexpr int kUUIDBufferSize = 38;

// Writes a random version-4 UUID, "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx" in
// lowercase, into a buffer of at least kUUIDBufferSize bytes. Answers the generator's
// status: 1 on success; otherwise the buffer holds an empty text.
int GenerateUUID(char* buffer);
