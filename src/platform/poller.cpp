/*
 * Waits for descriptor readiness through epoll and lets other threads end that wait through an
 * eventfd. A descriptor is registered with a token, and wait hands that token back with flags for
 * reading and writing. To interrupt a wait, a Wakeup's descriptor is registered for reading;
 * signal makes it ready, and the waiting thread must call drain or the next wait reports it again.
 * Raising the descriptor limit is a separate, process-wide step.
 */
#include "platform/poller.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/tcp.h"

namespace brelk {

namespace {

// Events fetched by one wait; more ready descriptors are reported by the next wait.
constexpr int kMaxEvents = 256;

// None maps to an empty mask, with which epoll still reports errors and hang-ups.
std::uint32_t events_of(Interest interest) {
  switch (interest) {
    case Interest::None: return 0;
    case Interest::Read: return EPOLLIN;
    case Interest::Write: return EPOLLOUT;
    case Interest::ReadWrite: return EPOLLIN | EPOLLOUT;
  }
  return 0;
}

// The kernel stores the token beside the mask and returns it with each event. A modification
// replaces both, so change must be given the token again.
bool control(int poller, int operation, int descriptor, std::uint64_t token, Interest interest) {
  epoll_event event{};
  event.events = events_of(interest);
  event.data.u64 = token;
  return ::epoll_ctl(poller, operation, descriptor, &event) == 0;
}

}  // namespace

std::expected<Poller, std::string> Poller::open() {
  Poller poller;
  poller.descriptor_ = Descriptor(::epoll_create1(EPOLL_CLOEXEC));
  if (!poller.descriptor_.valid()) return std::unexpected(system_error_text(errno));
  return poller;
}

bool Poller::add(int descriptor, std::uint64_t token, Interest interest) {
  return control(descriptor_.get(), EPOLL_CTL_ADD, descriptor, token, interest);
}

bool Poller::change(int descriptor, std::uint64_t token, Interest interest) {
  return control(descriptor_.get(), EPOLL_CTL_MOD, descriptor, token, interest);
}

void Poller::remove(int descriptor) {
  // Early kernels demanded a non-null event pointer even for a delete.
  epoll_event ignored{};
  (void)::epoll_ctl(descriptor_.get(), EPOLL_CTL_DEL, descriptor, &ignored);
}

std::span<const Readiness> Poller::wait(std::chrono::nanoseconds timeout) {
  // Reuses the vector's storage, which is why a span from an earlier wait must not be read any
  // more.
  ready_.clear();
  epoll_event events[kMaxEvents];
  // The system rejects a negative timespec, so a deadline already past becomes a plain look.
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  // The nanosecond wait lets a tick start on time; the millisecond one (rounded up, so it
  // never ends early) serves kernels without it.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // The nanosecond part must stay below one second: 1.5 s becomes 1 and 500000000.
  const timespec precise{static_cast<time_t>(seconds.count()),
                         static_cast<long>((timeout - seconds).count())};
  int count = ::epoll_pwait2(descriptor_.get(), events, kMaxEvents, &precise, nullptr);
  if (count < 0 && errno == ENOSYS) {
    // Rounding down would turn 300 microseconds into 0 and make a caller's loop spin; rounding up
    // gives 1 ms.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    // The cap of 60000 ms keeps the value within int. A longer timeout therefore ends early with
    // nothing ready, and the caller has to wait again.
    count = ::epoll_wait(descriptor_.get(), events, kMaxEvents,
                         static_cast<int>(std::min<std::int64_t>(milliseconds, 1000 * 60)));
  }
  // A failed or interrupted wait leaves count at -1, so the loop is skipped and the span is empty.
  for (int i = 0; i < count; ++i) {
    const std::uint32_t what = events[i].events;
    ready_.push_back(Readiness{events[i].data.u64, (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                               (what & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0});
  }
  return ready_;
}

std::expected<Wakeup, std::string> Wakeup::open() {
  Wakeup wakeup;
  // The counter starts at 0, hence not readable. Non-blocking mode lets drain return at once when
  // nothing was signalled.
  wakeup.descriptor_ = Descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeup.descriptor_.valid()) return std::unexpected(system_error_text(errno));
  return wakeup;
}

// Each call adds 1 to the counter, so signals sent before a drain merge into one wake-up.
void Wakeup::signal() const {
  const std::uint64_t one = 1;
  // A full counter (it never gets there) or a closed descriptor leaves nothing to do.
  (void)!::write(descriptor_.get(), &one, sizeof one);
}

// One read returns the whole counter and resets it to 0: after three signals it yields 3 and the
// descriptor is quiet.
void Wakeup::drain() const {
  std::uint64_t count = 0;
  (void)!::read(descriptor_.get(), &count, sizeof count);
}

void raise_descriptor_limit() {
  rlimit limit{};
  // Raising the soft limit up to the hard one needs no privilege; when they are already equal
  // there is nothing to gain.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace brelk
