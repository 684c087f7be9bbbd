#pragma once

// Mutexes, scoped locks and a condition variable that clang's thread-safety analysis
// understands: fields declared GUARDED_BY(mu_) may only be touched with mu_ held, and a
// function declared REQUIRES(mu_) only called so. The tsa preset compiles the tree with
// -Wthread-safety -Werror; under g++ the annotations are empty.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define PELORIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELORIN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PELORIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PELORIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PELORIN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PELORIN_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) PELORIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PELORIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) PELORIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PELORIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PELORIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PELORIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PELORIN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELORIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) PELORIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) PELORIN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PELORIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class condition;

// std::mutex, known to the analysis.
class CAPABILITY("mutex") mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class condition;
  std::mutex m_;
};

// std::shared_mutex: one writer or many readers.
class CAPABILITY("mutex") sharedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a mutex for its scope; unlock and relock let a loop leave it for a while.
template <class M>
class SCOPED_CAPABILITY basicLock {
 public:
  explicit basicLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~basicLock() RELEASE() {
    if (held_) m_.unlock();
  }
  basicLock(const basicLock&) = delete;
  basicLock& operator=(const basicLock&) = delete;

  void unlock() RELEASE() {
    held_ = false;
    m_.unlock();
  }
  void relock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  M& m_;
  bool held_ = true;
};

using lock = basicLock<mutex>;
using writeLock = basicLock<sharedMutex>;

// Holds a shared mutex for reading for its scope.
class SCOPED_CAPABILITY readLock {
 public:
  explicit readLock(sharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~readLock() RELEASE_GENERIC() { m_.unlock_shared(); }
  readLock(const readLock&) = delete;
  readLock& operator=(const readLock&) = delete;

 private:
  sharedMutex& m_;
};

// std::condition_variable over a base::mutex. Waits take the mutex itself, held by the caller,
// and may wake spuriously: callers loop on their own condition, which the analysis then checks
// (a predicate lambda would be checked apart from the lock).
class condition {
 public:
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

  void wait(mutex& m) REQUIRES(m) {
    std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
    cv_.wait(held);
    held.release();
  }
  // False when the time has passed.
  template <class Clock, class Duration>
  bool waitUntil(mutex& m, std::chrono::time_point<Clock, Duration> t) REQUIRES(m) {
    std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
    const bool woken = cv_.wait_until(held, t) == std::cv_status::no_timeout;
    held.release();
    return woken;
  }
  template <class Rep, class Period>
  bool waitFor(mutex& m, std::chrono::duration<Rep, Period> d) REQUIRES(m) {
    return waitUntil(m, std::chrono::steady_clock::now() + d);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace base
