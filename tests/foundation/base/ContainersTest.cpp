// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/KestrelArray.h"
#include "foundation/base/KestrelHash.h"
#include "foundation/base/KestrelLASAlloc.h"
#include "foundation/base/KestrelList.h"
#include "foundation/base/KestrelStringDict.h"
#include "foundation/base/MemoryArena.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"

namespace {

// Exercises the containers of the base library: arrays, intrusive lists, the hash table, the
// string dictionary, the node pool and the arena, first alone and then together under several
// threads. Lists and the hash table link the caller's own objects, so an Item must outlive its
// stay in them and must not move; its two link pairs let it sit in two lists at once. Keys checks
// the links of a list in both directions. Counted keeps a process-wide count of live objects,
// which the ownership tests compare with exact numbers, so each test must leave none behind.
struct Item : KestrelListNode<2> {
  int key = 0;
  // Tells items with equal keys apart, for the checks of stability and insertion order.
  int order = 0;
  explicit Item(int k = 0, int o = 0) : key(k), order(o) {}
  int GetHashKey() const { return key; }
};

// Returns the keys from first to last, after checking that a walk from the tail gives the same
// sequence and that Count agrees. It takes no lock for the walk as a whole, so no other thread may
// change the list meanwhile.
template <class L>
std::vector<int> Keys(L& list) {
  std::vector<int> out;
  for (Item* e = list.First(); e; e = L::Next(e)) out.push_back(e->key);
  std::vector<int> back;
  for (Item* e = list.Last(); e; e = L::Prev(e)) back.insert(back.begin(), e->key);
  EXPECT_EQ(out, back) << "next and previous links disagree";
  EXPECT_EQ(int(out.size()), list.Count());
  return out;
}

// ---- arrays ----

TEST(KestrelBasicArray, GrowsByPercentageOfCapacity) {
  // Growth adds 25 percent of the current capacity, rounded down: 50 + 12 = 62, 62 + 15 = 77, 77 +
  // 19 = 96, then 120 and 150.
  KestrelBasicArray<int> a(50, 25);
  std::vector<int> capacities = {a.Capacity()};
  for (int i = 0; i < 150; i++) {
    a.SetAt(a.Count(), i);
    if (a.Capacity() != capacities.back()) capacities.push_back(a.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int>{50, 62, 77, 96, 120, 150}));

  // A quarter of 0, 1 or 2 rounds down to zero, so growth must add at least one slot or the array
  // could not grow at all.
  KestrelBasicArray<int> zero(0, 25);
  zero.SetAt(0, 1);
  EXPECT_EQ(zero.Capacity(), 1);
  zero.SetAt(1, 2);
  EXPECT_EQ(zero.Capacity(), 2);
  zero.SetAt(2, 3);
  EXPECT_EQ(zero.Capacity(), 3);
}

TEST(KestrelBasicArray, EdgesOfIndexes) {
  KestrelBasicArray<long long> a(4, 25);
  // The default is what reads and removals outside the array return, negative indexes included. It
  // does not fill skipped slots, which read as zero.
  a.SetDefault(-1);
  EXPECT_EQ(a.GetAt(-1), -1);
  EXPECT_EQ(a.GetAt(0), -1);
  a.Add(10);
  // Count is 1 here, so the value lands at index 4 and the count becomes 5.
  a.SetAt(a.Count() + 3, 20);  // skipped slots read as zero and are counted
  EXPECT_EQ(a.Count(), 5);
  EXPECT_EQ(a.GetAt(2), 0);
  EXPECT_EQ(a.GetAt(4), 20);
  EXPECT_EQ(a.GetAt(5), -1);
  EXPECT_EQ(a.RemoveAt(7), -1);
  EXPECT_EQ(a.RemoveAt(-1), -1);
  EXPECT_EQ(a.Count(), 5);
  // Removal closes the gap: the 20 moves from index 4 to index 3.
  EXPECT_EQ(a.RemoveAt(0), 10);
  EXPECT_EQ(a.Count(), 4);
  EXPECT_EQ(a.GetAt(3), 20);
  a.RemoveAll();
  EXPECT_EQ(a.Count(), 0);
}

// Counts its live instances, so a leak or a missing delete shows as a wrong number. The count is
// atomic because the threaded test creates and deletes values from several threads.
struct Counted {
  static std::atomic<int> live;
  int v;
  explicit Counted(int x) : v(x) { live++; }
  ~Counted() { live--; }
};
std::atomic<int> Counted::live{0};

TEST(KestrelArray, OwnershipDecidesDeletion) {
  {
    KestrelArray<Counted> owning(2, 50, true);
    for (int i = 0; i < 5; i++) owning.Add(new Counted(i));
    // An owning array deletes the removed element and so returns null, the same answer as for an
    // index out of range. The count of 4 shows that one element was deleted, not two.
    EXPECT_EQ(owning.RemoveAt(1), nullptr);
    EXPECT_EQ(owning.RemoveAt(99), nullptr);
    EXPECT_EQ(Counted::live, 4);
    // Emptying an owning array deletes its elements, whichever form is called.
    owning.RemoveAll();
    EXPECT_EQ(Counted::live, 0);
    // Left in the array on purpose, to check that the destructor deletes it too.
    owning.Add(new Counted(9));
  }
  EXPECT_EQ(Counted::live, 0);
  Counted keep(7);
  {
    KestrelArray<Counted> referring;
    referring.Add(&keep);
    // Without ownership the removed pointer is handed back and the object stays alive. `keep` is a
    // local object, so the array must not delete it, in its destructor either.
    EXPECT_EQ(referring.RemoveAt(0), &keep);
    referring.Add(&keep);
  }
  EXPECT_EQ(Counted::live, 1);
  KestrelArray<Counted> list;
  list.Add(new Counted(1));
  // The argument true deletes the elements even though this array does not own them; `keep` is the
  // one object left.
  list.RemoveAll(true);
  EXPECT_EQ(Counted::live, 1);
}

TEST(KestrelArray, SortLeavesAnOrderedArrayAloneAndSortsOthers) {
  auto byValue = [](Counted* a, Counted* b, void*) { return a->v - b->v; };
  KestrelArray<Counted> a(10, 25, true);
  for (int i = 0; i < 10; i++) a.Add(new Counted(i));
  // Seeding twice with the same value makes rand repeat its sequence. If Sort drew a number in
  // between, the next one would no longer be the first of the sequence.
  std::srand(99);
  int expectedNext = std::rand();
  std::srand(99);
  a.Sort(byValue, nullptr);
  EXPECT_EQ(std::rand(), expectedNext) << "an ordered array draws no random numbers";

  KestrelArray<Counted> b(10, 25, true);
  // Eleven values, with 1 twice, also take the array past its initial capacity of 10.
  const int values[] = {5, 3, 9, 1, 1, 7, 0, 8, 2, 6, 4};
  for (int v : values) b.Add(new Counted(v));
  b.Sort(byValue, nullptr);
  for (int i = 1; i < b.Count(); i++) EXPECT_LE(b.GetAt(i - 1)->v, b.GetAt(i)->v);
}

TEST(KestrelStringArray, CopiesShareTextAndStartFromCount) {
  KestrelStringArray empty;
  KestrelStringArray copy(empty);
  // The copy's capacity comes from the source's count, here zero, and the three additions then
  // grow it one slot at a time.
  EXPECT_EQ(copy.Capacity(), 0);
  copy.Add("a");
  copy.Add("b");
  copy.Add("c");
  EXPECT_EQ(copy.Capacity(), 3);
  CStr text("shared");
  copy.Add(text);
  // Equal representations show that adding a CStr shares its text and does not copy it.
  EXPECT_EQ(copy.Get(3).Rep(), text.Rep());
  EXPECT_EQ(copy.IndexOf("b"), 1);
  EXPECT_EQ(copy.IndexOf("z"), -1);
  KestrelStringArray again(copy);
  EXPECT_EQ(again.Count(), 4);
  EXPECT_STREQ(again.Get(0).c_str(), "a");
  EXPECT_TRUE(again.Get(9).IsEmpty());
}

// ---- lists ----

TEST(KestrelList, LinksStayConsistentThroughEveryOperation) {
  Item items[5] = {Item(0), Item(1), Item(2), Item(3), Item(4)};
  KestrelList<Item> list;
  for (auto& i : items) list.AddTail(&i);
  Item head(9);
  list.AddHead(&head);
  EXPECT_EQ(Keys(list), (std::vector<int>{9, 0, 1, 2, 3, 4}));
  // Removes one from the middle and then the tail; PopFirst below takes the head, so all three
  // positions are covered.
  list.Remove(&items[2]);
  list.Remove(&items[4]);
  EXPECT_EQ(list.PopFirst(), &head);
  EXPECT_EQ(Keys(list), (std::vector<int>{0, 1, 3}));

  // The same objects may sit in a second list of another link index at the same time.
  KestrelList<Item, KNullMutex, 1> other;
  // This list uses link index 1 and the first one index 0, so its different order leaves the first
  // list as it was.
  other.AddTail(&items[3]);
  other.AddTail(&items[0]);
  EXPECT_EQ(Keys(other), (std::vector<int>{3, 0}));
  EXPECT_EQ(Keys(list), (std::vector<int>{0, 1, 3}));

  list.RemoveAll(false);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(items[0].kNext[0], &items[1]);  // links left as they were
  KestrelList<Item> again;
  // Items 0 and 1 still carry links from the emptied list. Adding must overwrite them, or the walk
  // would run on from item 1 to item 3.
  again.AddTail(&items[1]);
  again.AddTail(&items[0]);
  EXPECT_EQ(Keys(again), (std::vector<int>{1, 0}));
}

TEST(KestrelList, SwapNodesAdjacentAndApart) {
  Item it[4] = {Item(0), Item(1), Item(2), Item(3)};
  KestrelList<Item> list;
  for (auto& i : it) list.AddTail(&i);
  // Each swap starts from the order the previous one left. Neighbours are the delicate case,
  // because the links of each node point at the other; swaps at the ends must also update the
  // list's head and tail.
  list.SwapNodes(&it[0], &it[1]);
  EXPECT_EQ(Keys(list), (std::vector<int>{1, 0, 2, 3}));
  list.SwapNodes(&it[3], &it[2]);  // adjacent, given in reverse
  EXPECT_EQ(Keys(list), (std::vector<int>{1, 0, 3, 2}));
  list.SwapNodes(&it[1], &it[2]);  // the two ends
  EXPECT_EQ(Keys(list), (std::vector<int>{2, 0, 3, 1}));
  list.SwapNodes(&it[0], &it[1]);  // apart by one
  EXPECT_EQ(Keys(list), (std::vector<int>{2, 1, 3, 0}));
}

TEST(KestrelList, SortIsStable) {
  std::vector<Item> items;
  const int keys[] = {3, 1, 2, 1, 3, 0, 2, 1};
  // The vector is filled before any item is linked, because growing it later would move the items
  // and leave the list with dangling pointers.
  for (int i = 0; i < 8; i++) items.emplace_back(keys[i], i);
  KestrelList<Item, KFastMutex> list;
  for (auto& i : items) list.AddTail(&i);
  list.Sort([](Item* a, Item* b) { return a->key - b->key; });
  std::vector<std::pair<int, int>> got;
  for (Item* e = list.First(); e; e = list.Next(e)) got.emplace_back(e->key, e->order);
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 5}, {1, 1}, {1, 3}, {1, 7}, {2, 2}, {2, 6}, {3, 0}, {3, 4}}));
  // Called for its checks alone: sorting must have rebuilt the previous links as well as the next
  // links.
  Keys(list);
}

// A recursive mutex that counts the threads waiting to take one (all instances together).
class CountingMutex {
 public:
  // A lock that is free, or already held by the same thread, is taken at once and not counted. The
  // count rises before the blocking call, so a reader can see 1 slightly before the thread really
  // sleeps.
  void Lock() noexcept {
    if (mutex_.TryLock()) return;
    waiting++;
    mutex_.Lock();
    waiting--;
  }
  void Unlock() noexcept { mutex_.Unlock(); }
  bool TryLock() noexcept { return mutex_.TryLock(); }
  // Static because the list creates its mutex itself and the test has no access to that instance.
  static inline std::atomic<int> waiting{0};

 private:
  KFastMutex mutex_;
};

TEST(KestrelList, LockFirstHoldsTheLockOnlyForANonEmptyList) {
  KestrelList<Item, CountingMutex> list;
  EXPECT_EQ(list.LockFirst(), nullptr);
  std::thread([&] {
    Item i(1);
    list.AddTail(&i);  // would block if LockFirst had kept the lock
    // The item is local to this thread and must leave the list before it is destroyed.
    list.Remove(&i);
  }).join();

  Item a(1);
  list.AddTail(&a);
  ASSERT_EQ(list.LockFirst(), &a);
  std::atomic<bool> added{false};
  Item b(2);
  GuardedThread adder([&] {
    list.AddTail(&b);
    added = true;
  });
  // Waiting until the adder is stuck at the lock gives the next check its meaning; without it,
  // `added` could be false just because the thread had not started.
  EXPECT_TRUE(Eventually([] { return CountingMutex::waiting.load() == 1; }));  // the adder waits for the lock
  EXPECT_FALSE(added.load());
  list.Unlock();
  adder.join();
  EXPECT_TRUE(added.load());
  EXPECT_EQ(Keys(list), (std::vector<int>{1, 2}));
}

// ---- hash table and dictionary ----

uint32_t HashKey(int k, uint32_t n) { return HashUInt(uint32_t(k), n); }
int CompareKey(int a, int b) { return CompareInt(a, b); }

TEST(KestrelHash, DuplicateKeysBothStayAndLookupFindsTheFirst) {
  KestrelHash<Item, int, int, 10, KFastMutex> table(HashKey, CompareKey);
  // With 10 buckets, the keys 7, 7 and 17 share bucket 7, so lookup must compare keys and not just
  // take the head of the chain.
  Item first(7, 1), second(7, 2), other(17, 3), far(3, 4);
  table.Insert(&first);
  table.Insert(&second);
  table.Insert(&other);
  table.Insert(&far);
  EXPECT_EQ(table.Count(), 4);
  EXPECT_EQ(table.Lookup(7), &first);
  EXPECT_EQ(table.Lookup(8), nullptr);

  std::vector<int> order;
  Item* next = nullptr;
  int bucket = 0;
  // `next` and `bucket` hold the position between calls. The walk runs to its end, after which the
  // check below finds the bucket locks free.
  for (Item* e = table.GetFirst(next, bucket); e; e = table.GetNext(next, bucket)) order.push_back(e->order);
  EXPECT_EQ(order, (std::vector<int>{4, 1, 2, 3}));  // bucket 3, then bucket 7 in insertion order
  // Every bucket lock is free again: another thread can insert.
  std::thread([&] { EXPECT_EQ(table.Lookup(3), &far); }).join();

  table.Remove(&first);
  EXPECT_EQ(table.Lookup(7), &second);
  EXPECT_EQ(table.Count(), 3);
}

TEST(KestrelHash, KeyFunctions) {
  // One-at-a-time hash of "a": reference values computed by hand from the algorithm.
  uint32_t h = 0;
  // The steps are the usual shift-and-add forms written as products: 1025 is h + (h << 10), 9 is h
  // + (h << 3) and 32769 is h + (h << 15).
  h += 'a';
  h *= 1025;
  h ^= h >> 6;
  h *= 9;
  h ^= h >> 11;
  h *= 32769;
  // A table size of zero returns the full 32-bit hash; any other size, such as the 100 below,
  // gives a bucket index under it.
  EXPECT_EQ(HashString("a", 0), h);
  EXPECT_EQ(HashBytes("a", 1, 0), h);
  EXPECT_EQ(HashString("", 0), 0u);
  EXPECT_EQ(HashStringNoCase("ReadMe", 500), HashString("readme", 500));
  EXPECT_EQ(HashCStrKey(CStr("x"), 100), HashString("x", 100));
  EXPECT_LT(HashString("anything", 100), 100u);
  // The result is positive when the second argument is the larger one, so these order from high to
  // low: CompareUInt(3, 5) is 5 - 3 = 2.
  EXPECT_EQ(CompareInt64(1, 2), 1);
  EXPECT_EQ(CompareInt64(2, 1), -1);
  EXPECT_EQ(CompareInt64(2, 2), 0);
  EXPECT_EQ(CompareUInt(3, 5), 2);
  EXPECT_EQ(CompareStringsNoCase("ABC", "abc"), 0);
}

TEST(KestrelStringDict, ReplacingAValueDeletesItOnlyWhenOwned) {
  {
    KestrelStringDict<Counted, KFastMutex> owning(true);
    owning.Set("a", new Counted(1));
    owning.Set("a", new Counted(2));
    EXPECT_EQ(Counted::live, 1);
    EXPECT_EQ(owning.Get("a")->v, 2);
    // A null value is stored and counted as an entry, yet Get cannot tell it from a missing key;
    // Count can.
    owning.Set("b", nullptr);
    EXPECT_EQ(owning.Get("b"), nullptr);
    EXPECT_EQ(owning.Count(), 2);
  }
  EXPECT_EQ(Counted::live, 0);
  Counted x(1), y(2);
  {
    KestrelStringDict<Counted> referring(false);
    referring.Set("k", &x);
    referring.Set("k", &y);
    EXPECT_EQ(referring.Get("k"), &y);
    EXPECT_EQ(referring.Get("missing"), nullptr);
    std::vector<std::string> keys;
    DictPair<Counted>* pos = nullptr;
    int bucket = 0;
    referring.Set("other", &x);
    for (const char* k = referring.GetFirstKey(pos, bucket); k; k = referring.GetNextKey(pos, bucket))
      keys.push_back(k);
    // Only the number of keys is checked, because their order depends on the hash.
    EXPECT_EQ(keys.size(), 2u);
  }
  // Replacing and destroying left both x and y alive, since this dictionary does not own its
  // values.
  EXPECT_EQ(Counted::live, 2);
}

// ---- node pool and arena ----

struct Node : KestrelListNode<1> {
  int payload = 0;
};

TEST(KestrelLASAlloc, GrowsByPercentageAndResetsInBlockOrder) {
  // A quarter of nothing is nothing, so the first allocation from an empty pool must still add one
  // element.
  KestrelLASAlloc<Node> empty(25);
  EXPECT_NE(empty.Alloc(), nullptr);
  EXPECT_EQ(empty.Total(), 1);

  KestrelLASAlloc<Node> pool(25);
  // Each later block is 25 percent of all elements so far, rounded down: 25 of 100, 31 of 125, 39
  // of 156, 48 of 195. The sum is 243, so the loop below uses up the last block exactly.
  pool.Grow(100);
  std::vector<int> blocks;
  int lastTotal = 0;
  for (int i = 0; i < 243; i++) {
    pool.Alloc();
    if (pool.Total() != lastTotal) {
      blocks.push_back(pool.Total() - lastTotal);
      lastTotal = pool.Total();
    }
  }
  EXPECT_EQ(blocks, (std::vector<int>{100, 25, 31, 39, 48}));
  // The last of the 48 elements in the newest block. After Reset the pool hands elements out from
  // this end backwards, index 47 and then 46.
  Node* last = pool.ElementAt(pool.BlockCount() - 1, 47);
  last->payload = 42;
  pool.Reset();
  EXPECT_EQ(pool.FreeCount(), pool.Total());
  Node* first = pool.Alloc();
  EXPECT_EQ(first, last);
  EXPECT_EQ(first->payload, 42) << "recycled elements are not cleared";
  EXPECT_EQ(pool.Alloc(), pool.ElementAt(pool.BlockCount() - 1, 46));
}

TEST(KestrelArrayLAS, PoolGrowsAfterItsFirstBlock) {
  KestrelArrayLAS<Node> array(50, 25);
  std::vector<int> totals;
  for (int i = 0; i < 96; i++) {
    int before = array.Pool().Total();
    array.AddNew()->payload = i;
    if (array.Pool().Total() != before) totals.push_back(array.Pool().Total() - before);
  }
  EXPECT_EQ(array.Pool().BlockCount(), 4);  // 50, then 12, 15, 19
  // The first block of 50 exists before the loop starts, so it is missing from the recorded
  // growth. 50 + 12 + 15 + 19 makes 96, and no element is left unused.
  EXPECT_EQ(totals, (std::vector<int>{12, 15, 19}));
  EXPECT_EQ(array.Count(), 96);
  EXPECT_EQ(array.GetAt(95)->payload, 95);
  array.RemoveAll();
  EXPECT_EQ(array.Count(), 0);
  EXPECT_EQ(array.Pool().FreeCount(), 96);
  EXPECT_EQ(array.AddNew(), array.Pool().ElementAt(3, 18))
      << "after a reset the last element of the last block comes first";
}

TEST(MemoryArena, LargeRequestsGetThreeTimesTheirSize) {
  MemoryArena arena(16340);
  // Null gives an empty text without allocating, so the arena still has no block.
  EXPECT_STREQ(arena.StrDup(nullptr), "");
  EXPECT_EQ(arena.first, nullptr);
  char* small = static_cast<char*>(arena.Alloc(10));
  EXPECT_EQ(arena.freeBytes, 16330u);
  char* next = arena.StrDup("abc");
  EXPECT_EQ(next, small + 10) << "pieces follow one another without gaps";
  EXPECT_EQ(arena.lastAllocation, next);
  MemoryArena::Block* firstBlock = arena.current;
  // The request does not fit in the first block, so it gets a new one of 3 * 50000 = 150000 bytes
  // with 100000 left over. The old block stays, and pieces in it remain valid until FreeAll.
  arena.Alloc(50000);
  EXPECT_NE(arena.current, firstBlock);
  EXPECT_EQ(arena.current->capacity, 150000);
  EXPECT_EQ(arena.freeBytes, 100000u);
  EXPECT_STREQ(next, "abc");
  arena.FreeAll();
  // FreeAll also clears the block size, not just the blocks.
  EXPECT_EQ(arena.blockSize, 0u);
  EXPECT_EQ(arena.first, nullptr);
}

TEST(MemoryArena, StrNDupCopiesAtMostNBytesAndStopsAtAZero) {
  MemoryArena arena(64);
  EXPECT_STREQ(arena.StrNDup(nullptr, 5), "");
  EXPECT_EQ(arena.first, nullptr) << "null takes no arena memory";
  const char text[] = {'a', 'b', 'c', 'd', 'e', 'f'};  // no terminating zero
  char* three = arena.StrNDup(text, 3);
  EXPECT_STREQ(three, "abc");
  EXPECT_EQ(arena.freeBytes, 60u) << "three bytes and the terminator";
  // The limit may exceed the text: copying ends at the zero and does not read on to ten bytes.
  EXPECT_STREQ(arena.StrNDup("xy", 10), "xy");
  EXPECT_STREQ(arena.StrNDup("a\0b", 3), "a");
  char* none = arena.StrNDup("abc", 0);
  EXPECT_STREQ(none, "");
  EXPECT_EQ(arena.lastAllocation, none) << "an empty copy is arena memory too";
  EXPECT_STREQ(three, "abc");
}

TEST(MemoryArena, AlignedRecordsSkipToTheirAlignmentAndTextsGrowInPlace) {
  MemoryArena arena(100);
  char* text = static_cast<char*>(arena.Alloc(3));
  void* record = arena.AllocAligned(24, 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(record) % 8, 0u);
  // Aligning to 8 skips at most 7 bytes after the three-byte text.
  EXPECT_LE(static_cast<char*>(record) - text, 3 + 7);
  EXPECT_EQ(arena.lastAllocation, record);
  void* wide = arena.AllocAligned(16, 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 64, 0u);

  // A record that does not fit after the padding goes to a new block, still aligned.
  MemoryArena::Block* block = arena.current;
  // Leaves five bytes, too few for the eight-byte record whatever the padding, so a new block is
  // certain.
  arena.Alloc(arena.freeBytes - 5);
  void* moved = arena.AllocAligned(8, 8);
  EXPECT_NE(arena.current, block);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(moved) % 8, 0u);

  char* last = static_cast<char*>(arena.Alloc(4));
  const uint32_t free = arena.freeBytes;
  EXPECT_FALSE(arena.GrowLast(moved, 1)) << "only the most recent piece grows";
  // One byte more than is free must fail and change nothing, because the next call still expects
  // to get all of the free bytes.
  EXPECT_FALSE(arena.GrowLast(last, free + 1));
  EXPECT_TRUE(arena.GrowLast(last, free));
  EXPECT_EQ(arena.freeBytes, 0u);
  EXPECT_EQ(arena.current->nextFree, last + 4 + free);
}

// ---- several threads on shared containers (run under ThreadSanitizer) ----

TEST(SharedContainers, ConcurrentUseUnderKFastMutex) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  KestrelList<Item, KFastMutex> list;
  KestrelBasicArray<int, KFastMutex> array(10, 25);
  KestrelStringDict<Counted, KFastMutex> dict(true);
  KestrelHash<Item, int, int, 10, KFastMutex> hash(HashKey, CompareKey);
  KestrelLASAlloc<Node, KFastMutex> pool(25);
  // Sized once and never resized, because the list and the hash table keep pointers to these
  // items.
  std::vector<std::vector<Item>> items(kThreads, std::vector<Item>(kPerThread));
  std::vector<std::vector<Item>> hashed(kThreads, std::vector<Item>(kPerThread));
  std::atomic<int> popped{0};

  std::vector<GuardedThread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        items[t][i].key = t * kPerThread + i;
        list.AddTail(&items[t][i]);
        // The popped item may belong to another thread. PopFirst can also find the list empty, so
        // successes are counted and not attempts.
        if (i % 2 && list.PopFirst()) popped++;
        array.Add(i);
        array.GetAt(i / 2);
        // Four threads replace the same 50 keys. The dictionary owns its values, so each replaced
        // one is deleted, leaving 50 of the 8000 created.
        dict.Set(std::to_string(i % 50).c_str(), new Counted(i));
        // The returned pointer is not used: another thread may replace the key and delete the
        // value at any moment.
        dict.Get("7");
        hashed[t][i].key = t * kPerThread + i;
        hash.Insert(&hashed[t][i]);
        hash.Lookup(i);
        Node* n = pool.Alloc();
        n->payload = i;
        pool.Free(n);
      }
      // A walk that removes the element it stands on while others keep adding.
      Item* next = nullptr;
      // For a non-empty list the lock stays held through the walk, so `next` cannot be removed by
      // another thread. It is read before Remove unlinks the current element. The lock is released
      // at the last element; an empty list skips the loop and has nothing to unlock.
      for (Item* e = list.LockFirstNext(next); e; e = next) {
        next = list.Next(e);
        if (e->key % 3 == 0) list.Remove(e);
        if (!next) {
          list.Unlock();
          break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(array.Count(), kThreads * kPerThread);
  EXPECT_EQ(hash.Count(), kThreads * kPerThread);
  EXPECT_EQ(dict.Count(), 50);
  EXPECT_EQ(Counted::live, 50);  // the dictionary's values
  Keys(list);
  // An upper bound and not an equality, because the elements removed during the walks are not
  // counted in `popped`.
  EXPECT_LE(list.Count(), kThreads * kPerThread - popped.load());
  int bucket = 0;
  Item* next = nullptr;
  long long seen = 0;
  for (Item* e = hash.GetFirst(next, bucket); e; e = hash.GetNext(next, bucket)) seen++;
  EXPECT_EQ(seen, kThreads * kPerThread);
}

}  // namespace
