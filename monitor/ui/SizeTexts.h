// The one way every window writes sizes, rates, counts and the time left: "460 MB",
// "1.47 GB", "40 MB/s", "2 min left", "1 file", "3 files". Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Three significant digits in 1024-based units: "0 bytes", "1 byte", "512 bytes",
// "1.5 KB", "460 MB", "1.47 GB", "2 TB". Negative sizes count as 0.
std::string SizeText(int64_t bytes);
// Sizes as wide as SizeText's texts get, to fit a column to.
std::vector<std::string> WidestSizeTexts();

// "40 MB/s"; "0 bytes/s" for no progress.
std::string RateText(int64_t bytesPerSecond);

// "5 s left", "2 min left", "1 h 5 min left", "3 days left". Negative counts as 0.
std::string TimeLeftText(int64_t seconds);

// "1 file", "1,234 files": the count with thousands separators and the fitting noun.
std::string CountText(int64_t count, const char* one, const char* many);
