#include "link/relay/KDRelayCallPool.h"

#include <utility>

#include "foundation/threads/AsyncThread.h"

class KDRelayCallPool::Worker : public AsyncThread {
 public:
  Worker(const char* name, KDRelayCallPool& pool) : AsyncThread(name), pool_(pool) {}
  ~Worker() override { Stop(); }

 protected:
  void Run() override { pool_.Serve(); }

 private:
  KDRelayCallPool& pool_;
};

KDRelayCallPool::KDRelayCallPool(const char* threadName, int workers, Runner runner)
    : threadName_(threadName), workerCount_(workers < 1 ? 1 : workers), runner_(std::move(runner)) {}

KDRelayCallPool::~KDRelayCallPool() { Stop(); }

bool KDRelayCallPool::Post(Call call, size_t waitLimit) {
  std::lock_guard<std::mutex> lock(lock_);
  if (stopped_ || waiting_.size() >= waitLimit) return false;
  // Threads are added while every one is busy, up to the pool's size.
  if (int(workers_.size()) < workerCount_ && running_ + int(waiting_.size()) >= int(workers_.size())) {
    auto worker = std::make_unique<Worker>(threadName_.c_str(), *this);
    worker->Start();
    workers_.push_back(std::move(worker));
  }
  waiting_.push_back(std::move(call));
  wake_.notify_one();
  return true;
}

void KDRelayCallPool::Stop() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopped_ = true;
    waiting_.clear();
    workers.swap(workers_);
    wake_.notify_all();
  }
  workers.clear();  // each worker's destructor joins it
}

size_t KDRelayCallPool::Waiting() const {
  std::lock_guard<std::mutex> lock(lock_);
  return waiting_.size();
}

int KDRelayCallPool::Running() const {
  std::lock_guard<std::mutex> lock(lock_);
  return running_;
}

void KDRelayCallPool::Serve() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || !waiting_.empty(); });
    if (stopped_) return;
    Call call = std::move(waiting_.front());
    waiting_.pop_front();
    running_++;
    lock.unlock();
    try {
      runner_(call);
    } catch (...) {
      lock.lock();
      running_--;
      throw;
    }
    lock.lock();
    running_--;
  }
}
