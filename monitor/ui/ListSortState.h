// The sort order of a list with sortable columns, without windows: which column sorts,
// which sorted before (for ties), and the direction. One thread.
#pragma once

struct ListSortState {
  int sortColumn = -1;  // -1: no column yet
  int previousSortColumn = 0;
  bool sortAscending = true;

  // A click on a column header: the sorted column turns its direction round; another
  // column sorts ascending and the old one becomes the previous column.
  void Click(int column) {
    if (column == sortColumn) {
      sortAscending = !sortAscending;
    } else {
      sortAscending = true;
      previousSortColumn = sortColumn;
      sortColumn = column;
    }
  }
};
