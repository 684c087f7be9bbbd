#include "pelorin/write_gate.h"

void writeGate::acquire() {
  std::unique_lock lock(mu_);
  std::uint64_t ticket = nextTicket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void writeGate::release() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  turn_.notify_all();
}

std::size_t writeGate::waiting() {
  std::lock_guard lock(mu_);
  return nextTicket_ - serving_ - (nextTicket_ > serving_ ? 1 : 0);
}

writeGate& processWriteGate() {
  // Leaked on purpose: workers of ended sessions may still pass through it at exit.
  static writeGate* gate = new writeGate;
  return *gate;
}
