#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

// A one-shot wake-up for exactly one waiting thread: raised once, waited on once.
// std::atomic::wait in libstdc++ spins and calls sched_yield before it sleeps, which on a
// busy machine costs more than the sleep; this goes to the futex at once.
class wakeFlag {
 public:
  void raise() {
    raised_.store(1, std::memory_order_release);
    syscall(SYS_futex, futexWord(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  void wait() {
    while (raised_.load(std::memory_order_acquire) == 0) {
      syscall(SYS_futex, futexWord(), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

 private:
  int* futexWord() { return reinterpret_cast<int*>(&raised_); }

  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  std::atomic<int> raised_{0};
};
