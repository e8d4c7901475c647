#include <sched.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "parallel.h"

namespace g2p {

size_t worker_count(size_t tasks, size_t per_thread, size_t limit) {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t processors = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = size_t(CPU_COUNT(&set));
    const size_t worth = per_thread == 0 ? tasks : tasks / per_thread;
    return std::max<size_t>(1, std::min({processors, limit, worth}));
}

void run_workers(size_t workers, const std::function<void(size_t)>& work) {
    std::vector<std::thread> threads;
    // A thread that cannot be started leaves its share to the others.
    try {
        for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
    } catch (const std::system_error&) {
    }
    work(0);
    for (std::thread& t : threads) t.join();
}

}  // namespace g2p
