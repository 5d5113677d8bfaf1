// The rules of the shared controls without windows: column sorting and the kept extent
// of the slowly shrinking sizer.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "monitor/ui/ListSortState.h"
#include "monitor/ui/ReluctantExtent.h"

namespace {

TEST(ListSortState, Clicks) {
  struct Step {
    int click;
    int column;
    int previous;
    bool ascending;
  };
  const std::vector<Step> steps{
      {2, 2, -1, true},                    // first column sorted ascending, no column before
      {2, 2, -1, false},                   // same column: reversed
      {2, 2, -1, true},                    // and back
      {0, 0, 2, true},                     // another column: ascending, the old one remembered
      {0, 0, 2, false},  {3, 3, 0, true},  // a new column always starts ascending
  };
  ListSortState s;
  EXPECT_EQ(s.sortColumn, -1);
  EXPECT_EQ(s.previousSortColumn, 0);
  EXPECT_TRUE(s.sortAscending);
  for (const Step& step : steps) {
    s.Click(step.click);
    EXPECT_EQ(s.sortColumn, step.column) << "click " << step.click;
    EXPECT_EQ(s.previousSortColumn, step.previous) << "click " << step.click;
    EXPECT_EQ(s.sortAscending, step.ascending) << "click " << step.click;
  }
}

TEST(ReluctantExtent, KeepsTheLargestExtentSeen) {
  ReluctantExtent e;
  e.Keep(300, 200);
  EXPECT_EQ(std::make_pair(e.keptWidth, e.keptHeight), std::make_pair(300, 200));
  e.Keep(250, 260);  // one axis reached: each axis keeps its larger value
  EXPECT_EQ(std::make_pair(e.keptWidth, e.keptHeight), std::make_pair(300, 260));
  e.Keep(100, 100);  // smaller on both axes: nothing changes
  EXPECT_EQ(std::make_pair(e.keptWidth, e.keptHeight), std::make_pair(300, 260));
}

TEST(ReluctantExtent, ShrinksBySeventyPercentUntilBothAtMostOne) {
  ReluctantExtent e;
  e.Keep(100, 10);
  std::vector<std::pair<int, int>> seen;
  while (e.Shrink()) seen.emplace_back(e.keptWidth, e.keptHeight);
  seen.emplace_back(e.keptWidth, e.keptHeight);
  const std::vector<std::pair<int, int>> expected{{70, 7}, {49, 4}, {34, 2}, {23, 1}, {16, 0},
                                                  {11, 0}, {7, 0},  {4, 0},  {2, 0},  {1, 0}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
