// The modules' lock on POSIX: a recursive mutex, held across fork.
#include <pthread.h>

#include <mutex>

#include "mx_modules_state.h"

namespace mx {

namespace {

std::recursive_mutex modules_lock;

// The fork handlers are registered with the first lock, once the tree's are: handlers that
// prepare run last registered first, so this lock is taken before the tree's, as loads take
// them.
void take_across_forks() {
    static const bool registered = [] {
        pthread_atfork([] { modules_lock.lock(); }, [] { modules_lock.unlock(); },
                       [] { modules_lock.unlock(); });
        return true;
    }();
    (void)registered;
}

}  // namespace

ModulesLock::ModulesLock() {
    take_across_forks();
    modules_lock.lock();
}

ModulesLock::~ModulesLock() { modules_lock.unlock(); }

}  // namespace mx
