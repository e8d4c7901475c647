#include "parallel.h"

namespace g2p {

// The Windows module guesses on the calling thread only.
size_t worker_count(size_t, size_t, size_t) { return 1; }

void run_workers(size_t workers, const std::function<void(size_t)>& work) {
    for (size_t w = 0; w < workers; ++w) work(w);
}

}  // namespace g2p
