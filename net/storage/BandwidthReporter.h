// BandwidthReporter: where storage traffic is accounted, by bucket id and category.
// Implementations say which threads may call them.
#pragma once

#include <cstdint>

// Traffic categories 0 to 9; their names ("un", "rd", "wr", "plcrd", "plcwr", "plsrd",
// "plswr", "plswrc", "get", "put") are what bandwidth reports carry.
enum BandwidthCategory : int {
  kBandwidthUnknown = 0,       // "un"
  kBandwidthRead = 1,          // "rd": storage body bytes received
  kBandwidthWrite = 2,         // "wr": storage body bytes sent
  kBandwidthGatewayRead = 3,   // "plcrd": gateway bytes received
  kBandwidthGatewayWrite = 4,  // "plcwr": gateway bytes sent
};
constexpr int kBandwidthCategoryCount = 10;

class BandwidthReporter {
 public:
  virtual ~BandwidthReporter() = default;
  virtual void ReportBandwidth(int bucketID, int category, int64_t bytes) = 0;
};

// The name of a category; "un" for an index outside the table.
const char* BandwidthCategoryName(int category);
// The index of the category with exactly that name; 0 when none.
int BandwidthCategoryFromName(const char* name);
