#pragma once

#include <utility>

namespace brelk {

// Sole owner of one open file descriptor (a socket here): closes it when it ends;
// move-only, a moved-from owner holds nothing. Every socket class keeps one, so none
// of them needs its own move and close code.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  // The descriptor, or -1 when none is held.
  [[nodiscard]] int get() const { return descriptor_; }

  // True while a descriptor is held.
  [[nodiscard]] bool valid() const { return descriptor_ >= 0; }

  // Closes the held descriptor, if any; afterwards none is held. Idempotent.
  void reset();

 private:
  int descriptor_ = -1;
};

// Switches `descriptor` to non-blocking mode; false when the system refuses.
[[nodiscard]] bool set_nonblocking(int descriptor);

}  // namespace brelk
