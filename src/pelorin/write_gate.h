#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// A gate with one slot, handed to waiters in the order in which they arrived.
class writeGate {
 public:
  void acquire();
  void release();
  // Writers waiting for the slot, the holder not counted.
  std::size_t waiting();

  // Holds the slot for one scope.
  class slot {
   public:
    explicit slot(writeGate& g) : gate_(g) { gate_.acquire(); }
    ~slot() { gate_.release(); }
    slot(const slot&) = delete;
    slot& operator=(const slot&) = delete;

   private:
    writeGate& gate_;
  };

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
};

// The one gate of the process: at most one data message is written at any time, across
// sessions. Never destroyed.
writeGate& processWriteGate();
