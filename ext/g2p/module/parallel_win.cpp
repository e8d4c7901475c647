#include <windows.h>

#include "parallel.h"

namespace g2p {

// The Windows module guesses on the calling thread only.
size_t worker_count(size_t, size_t, size_t) { return 1; }

void run_workers(size_t workers, const std::function<void(size_t)>& work) {
    for (size_t w = 0; w < workers; ++w) work(w);
}

struct Background::Thread {};

Background::Background() = default;

Background::~Background() = default;

bool Background::start(std::function<void()>) { return false; }

void Background::join() {}

namespace {

SRWLOCK batch_lock = SRWLOCK_INIT;

}  // namespace

BatchMutex batch_mutex;

void BatchMutex::lock() { AcquireSRWLockExclusive(&batch_lock); }

void BatchMutex::unlock() { ReleaseSRWLockExclusive(&batch_lock); }

}  // namespace g2p
