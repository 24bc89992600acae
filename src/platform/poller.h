#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace brelk {

// What a registered descriptor is watched for.
enum class Interest : std::uint8_t {
  None,       // registered, reports nothing but hang-ups and errors
  Read,       // readable (or an incoming connection on a listener)
  Write,      // writable
  ReadWrite,  // either
};

// One descriptor that became ready in a wait, named by the token it was registered with.
struct Readiness {
  std::uint64_t token = 0;
  bool readable = false;  // also set on a hang-up or error, so the next read reports it
  bool writable = false;  // also set on a hang-up or error, so the next write reports it
};

// The one wait of the run loop: a set of descriptors with what each is watched for, and a
// wait until one of them is ready or a timeout passes (epoll, level-triggered: a descriptor
// that stays ready is reported again by every wait). Owns only its own descriptor.
class Poller {
 public:
  // A new empty set; Err holds the system's text.
  [[nodiscard]] static std::expected<Poller, std::string> open();

  // Starts watching `descriptor` under `token`. False when the system refuses.
  bool add(int descriptor, std::uint64_t token, Interest interest);
  // Changes what `descriptor` is watched for. False when it is not registered.
  bool change(int descriptor, std::uint64_t token, Interest interest);
  // Stops watching `descriptor` (closing it does so too).
  void remove(int descriptor);

  // Waits until at least one descriptor is ready or `timeout` passed (zero or less: only
  // looks), then returns the ready ones, valid until the next wait. A signal ends the wait
  // early with nothing ready.
  [[nodiscard]] std::span<const Readiness> wait(std::chrono::nanoseconds timeout);

 private:
  Descriptor descriptor_;
  std::vector<Readiness> ready_;
};

// A descriptor that any thread can make readable to end the run loop's wait (an eventfd).
// signal() is safe from every thread; drain() is for the waiting thread.
class Wakeup {
 public:
  // A new, quiet wake-up; Err holds the system's text.
  [[nodiscard]] static std::expected<Wakeup, std::string> open();

  // Makes the descriptor readable until the next drain(). Never blocks, never fails
  // visibly (an already signalled wake-up stays signalled).
  void signal() const;
  // Makes the descriptor quiet again.
  void drain() const;
  // The descriptor to watch for reading.
  [[nodiscard]] int descriptor() const { return descriptor_.get(); }

 private:
  Descriptor descriptor_;
};

// Raises the soft limit of open descriptors to the hard limit, so that many connections
// do not run out of descriptors before the server's own limits apply. Failures are ignored.
void raise_descriptor_limit();

}  // namespace brelk
