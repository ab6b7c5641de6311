#pragma once

#include <pthread.h>

#include <mutex>
#include <shared_mutex>
#include <system_error>

namespace quillrank {

// A reader/writer lock for one model: many threads may score at once, while
// a write (fit, load, assignment) waits for them and excludes them.
//
// glibc's default reader/writer lock (and std::shared_mutex on top of it)
// lets new readers in while a writer waits, so a few threads that query in
// a loop, their calls overlapping, can keep a refit waiting for ever. This
// one prefers a waiting writer. No thread ever takes the read side twice,
// which that preference would turn into a deadlock.
class ModelLock {
public:
    ModelLock() {
#ifdef __GLIBC__
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        const int failed = pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
#else
        const int failed = pthread_rwlock_init(&lock_, nullptr);
#endif
        if (failed != 0) {
            throw std::system_error(failed, std::generic_category(), "cannot create a model lock");
        }
    }
    ~ModelLock() { pthread_rwlock_destroy(&lock_); }
    ModelLock(const ModelLock&) = delete;
    ModelLock& operator=(const ModelLock&) = delete;

    void lock() { check(pthread_rwlock_wrlock(&lock_)); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    static void check(int failed) {
        if (failed != 0) {
            throw std::system_error(failed, std::generic_category(), "cannot take a model lock");
        }
    }

    pthread_rwlock_t lock_;
};

}  // namespace quillrank
