#include "monitor/ui/SizeTexts.h"

#include <cstdio>

#include "foundation/text/KestrelNumbers.h"

namespace {

// Three significant digits, trailing zeros of the fraction left out: 1.50 -> "1.5".
std::string ThreeDigits(double value) {
  const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  std::string text = buffer;
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace

std::string SizeText(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = double(bytes) / 1024.0;
  size_t unit = 0;
  // 999.5 and above would round to "1000": the next unit reads "0.98" instead.
  while (value >= 999.5 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1024.0;
    unit++;
  }
  return ThreeDigits(value) + " " + units[unit];
}

std::vector<std::string> WidestSizeTexts() { return {SizeText(999), SizeText(1000), SizeText(999 * 1024)}; }

std::string RateText(int64_t bytesPerSecond) { return SizeText(bytesPerSecond) + "/s"; }

std::string TimeLeftText(int64_t s) {
  if (s < 0) s = 0;
  if (s < 60) return std::to_string(s) + " s left";
  const int64_t minutes = (s + 30) / 60;  // to the nearest minute
  if (minutes < 60) return std::to_string(minutes) + " min left";
  const int64_t hours = minutes / 60;
  if (hours < 24) {
    const int64_t rest = minutes % 60;
    return std::to_string(hours) + " h" + (rest ? " " + std::to_string(rest) + " min" : "") + " left";
  }
  const int64_t days = (hours + 12) / 24;
  return std::to_string(days) + (days == 1 ? " day left" : " days left");
}

std::string CountText(int64_t count, const char* one, const char* many) {
  return std::string(FormatWithThousands(count).c_str()) + " " + (count == 1 ? one : many);
}
