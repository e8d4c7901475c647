// Work shared among threads of the module's own: guesses of many words at once, made while the
// interpreter goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace g2p {

// How many threads are worth starting for `tasks` tasks: one for each processor the process
// may run on, at most `limit`, and none beyond the first for fewer than `per_thread` tasks
// each. 1 where the module starts no threads.
size_t worker_count(size_t tasks, size_t per_thread, size_t limit);

// Runs work(worker) for worker 0 .. workers - 1, each on a thread of its own but the first,
// which runs on the calling thread, and returns when all have returned; a thread that cannot
// be started leaves worker numbers out. `work` must not throw.
void run_workers(size_t workers, const std::function<void(size_t)>& work);

// A task running on a thread of its own, joined by `join` or at the object's end.
class Background {
  public:
    Background();
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Starts `task` (which must not throw); false when no thread can be started (nor is
    // one where the module starts no threads): then nothing runs.
    bool start(std::function<void()> task);
    // Waits for the task, if one was started and not yet joined.
    void join();

  private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

// The lock a batch holds (with std::lock_guard) while it uses the guessers that batches share.
struct BatchMutex {
    void lock();
    void unlock();
};
extern BatchMutex batch_mutex;

}  // namespace g2p
