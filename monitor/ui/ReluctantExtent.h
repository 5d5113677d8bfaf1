// The extent a ReluctantBoxSizer keeps after a child leaves, and how it shrinks back,
// without windows. One thread.
#pragma once

class ReluctantExtent {
 public:
  static constexpr int kShrinkIntervalMs = 30;

  // A child is about to leave a sizer of this size: the kept extent grows to it on each
  // axis where it is larger, once the size reaches the kept value on either axis.
  void Keep(int width, int height) {
    if (width >= keptWidth || height >= keptHeight) {
      if (width > keptWidth) keptWidth = width;
      if (height > keptHeight) keptHeight = height;
    }
  }
  // One shrink step: 70 % of each kept value, truncated. True while the shrinking goes on
  // (either value still above 1).
  bool Shrink() {
    keptWidth = static_cast<int>(keptWidth * 0.7);
    keptHeight = static_cast<int>(keptHeight * 0.7);
    return keptWidth > 1 || keptHeight > 1;
  }

  int keptWidth = 0;
  int keptHeight = 0;
};
