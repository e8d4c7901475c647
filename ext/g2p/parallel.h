// Work shared among threads of the module's own: guesses of many words at once.
#pragma once

#include <cstddef>
#include <functional>

namespace g2p {

// How many threads are worth starting for `tasks` tasks: one for each processor the process
// may run on, at most `limit`, and none beyond the first for fewer than `per_thread` tasks
// each. 1 where the module starts no threads.
size_t worker_count(size_t tasks, size_t per_thread, size_t limit);

// Runs work(worker) for worker 0 .. workers - 1, each on a thread of its own but the first,
// which runs on the calling thread, and returns when all have returned. `work` must not throw.
void run_workers(size_t workers, const std::function<void(size_t)>& work);

}  // namespace g2p
