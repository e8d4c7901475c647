/*
 * Spreads work over std::thread workers and guards what batches share. worker_count sizes a pool
 * for run_workers, which blocks until its workers end, while Background returns at once and is
 * joined later.
 */
#include <sched.h>

#include <algorithm>
#include <mutex>
#include <system_error>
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
    // With 8 per thread, 20 tasks allow 2 workers; 7 allow 0, raised to 1 for the calling thread.
    return std::max<size_t>(1, std::min({processors, limit, worth}));
}

void run_workers(size_t workers, const std::function<void(size_t)>& work) {
    std::vector<std::thread> threads;
    try {
        threads.reserve(workers);
        for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
    } catch (const std::exception&) {
    }
    // Threads started before a failure still run and are joined below.
    work(0);
    for (std::thread& t : threads) t.join();
}

struct Background::Thread {
    std::thread thread;
};

Background::Background() = default;

Background::~Background() { join(); }

bool Background::start(std::function<void()> task) {
    try {
        // Replacing a thread not yet joined would terminate the process, so join before starting
        // again.
        thread_ = std::make_unique<Thread>();
        thread_->thread = std::thread(std::move(task));
        return true;
    } catch (const std::exception&) {
        thread_.reset();
        return false;
    }
}

void Background::join() {
    // After a first join joinable() is false, so the destructor may follow an explicit join.
    if (thread_ && thread_->thread.joinable()) thread_->thread.join();
}

namespace {

// Never destroyed: a batch still running as the process exits holds it.
std::mutex& shared_guessers_mutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

}  // namespace

BatchMutex batch_mutex;

void BatchMutex::lock() { shared_guessers_mutex().lock(); }

void BatchMutex::unlock() { shared_guessers_mutex().unlock(); }

}  // namespace g2p
