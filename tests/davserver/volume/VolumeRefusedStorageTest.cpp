// What the volume answered 2xx through the write-back queue while the storage refused it
// (the fault proxy answering 403 or 500, or dropping the connection): once the storage
// accepts again, every answered PUT, COPY and MOVE is stored, or, refused for good, kept
// on this computer (the failed-uploads folder) or left where it was, and reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/DirectoryEntry.h"
#include "disk/writeback/KestrelDiskAsync.h"
#include "tests/davserver/volume/VolumeFixture.h"
#include "tests/disk/support/DiskTestSupport.h"

namespace {

class VolumeRefusedStorageTest : public VolumeDiskTest {
 protected:
  void SetUp() override {
    // The queue's retry pauses shortened (never skipped: the thread yields to the proxy).
    writeBackSleeper_ = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5))); };
    VolumeDiskTest::SetUp();
    ASSERT_NE(manager_->WriteBack(), nullptr);
  }
  // The contents of the kept files whose names end in "-<leaf>".
  std::vector<std::string> Kept(const std::string& leaf) {
    std::vector<std::string> found;
    const std::string folder = manager_->WriteBack()->FailedUploadsFolder().c_str();
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = e.path().filename().string();
      if (name.size() > leaf.size() &&
          name.compare(name.size() - leaf.size() - 1, std::string::npos, "-" + leaf) == 0) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        found.push_back(bytes.str());
      }
    }
    return found;
  }
};

TEST_F(VolumeRefusedStorageTest, EveryAnsweredWriteIsStoredOrKept) {
  struct Fault {
    const char* name;
    std::string rule;  // for every PUT to the storage, "times" times
    bool forGood;      // more refusals than the queue's retries: given up
    int puts;          // PUTs the storage saw at least (the refused ones among them)
  };
  const std::vector<Fault> faults = {
      {"403 a few times", R"("fault": "status", "code": 403, "times": 3)", false, 6},
      {"403 for good", R"("fault": "status", "code": 403, "times": -1)", true, 21},
      {"500 more often than the retries", R"("fault": "status", "code": 500, "times": 12)", false, 15},
      {"dropped connections", R"("fault": "drop", "after": 0, "times": 12)", false, 15},
  };
  int serial = 0;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    const std::string n = std::to_string(++serial);
    const std::string dir = "/r" + n;
    Put(dir + "/source.txt", "source " + n);
    Put(dir + "/target.txt", "old target " + n);
    Put(dir + "/mover.txt", "mover " + n);
    ASSERT_TRUE(Drained());
    const std::string to = "\r\nDestination: http://" + Host() + "/disk" + dir;
    const size_t keptBefore = Kept("new.txt").size();

    Proxy().Add(R"([{"match": "PUT", )" + f.rule + "}]");
    EXPECT_EQ(Status(Send("PUT /disk" + dir + "/new.txt HTTP/1.1", "new " + n)), 201);
    EXPECT_EQ(Status(Send("COPY /disk" + dir + "/source.txt HTTP/1.1" + to + "/copy.txt")), 201);
    EXPECT_EQ(Status(Send("MOVE /disk" + dir + "/mover.txt HTTP/1.1" + to + "/target.txt")), 204);
    ASSERT_TRUE(Drained());
    const std::vector<std::string> requests = Proxy().Requests();
    EXPECT_GE(
        std::count_if(requests.begin(), requests.end(), [](const std::string& r) { return r.rfind("PUT ", 0) == 0; }),
        f.puts);
    Proxy().Clear();  // the storage accepts again

    if (!f.forGood) {
      EXPECT_EQ(Stored(dir + "/new.txt"), "new " + n);
      EXPECT_EQ(Stored(dir + "/copy.txt"), "source " + n);
      EXPECT_EQ(Stored(dir + "/target.txt"), "mover " + n);
      EXPECT_EQ(Stored(dir + "/mover.txt"), "-");
      EXPECT_EQ(Kept("new.txt").size(), keptBefore);
    } else {
      // Kept on this computer, each reported; the move's source stayed where it was.
      EXPECT_EQ(Stored(dir + "/new.txt"), "-");
      EXPECT_EQ(Kept("new.txt"), (std::vector<std::string>{"new " + n}));
      EXPECT_EQ(Stored(dir + "/copy.txt"), "-");
      EXPECT_EQ(Kept("copy.txt"), (std::vector<std::string>{"source " + n}));
      EXPECT_EQ(Stored(dir + "/mover.txt"), "mover " + n);
      EXPECT_EQ(Stored(dir + "/target.txt"), "old target " + n);
    }
    EXPECT_EQ(Stored(dir + "/source.txt"), "source " + n);
  }
}

}  // namespace
