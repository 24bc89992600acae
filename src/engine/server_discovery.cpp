// LAN discovery: clients find the room by asking with "QVAD" or by hearing the
// announcement the server sends once a second.

#include <array>
#include <cstring>

#include "base/number.h"
#include "base/text.h"
#include "engine/server.h"

namespace brelk {

namespace {

constexpr std::array<std::uint8_t, 4> kDiscoveryMagic{'Q', 'V', 'A', 'D'};
constexpr std::size_t kDiscoveryTextCap = 64;
constexpr std::size_t kQueryBuffer = 512;
// Datagrams handled in one pass, so a flood of queries cannot hold up the loop.
constexpr int kMaxDatagramsPerPass = 64;
constexpr std::chrono::seconds kAnnouncementPeriod{1};

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// A varint byte length and the bytes, cut on a character boundary to 64 bytes.
void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  std::string repaired;
  if (!is_utf8(text)) {
    repaired = lossy_utf8(text);
    text = repaired;
  }
  const std::string_view cut = cut_utf8(text, kDiscoveryTextCap);
  std::uint64_t length = cut.size();
  do {
    std::uint8_t byte = length & 0x7F;
    length >>= 7;
    if (length != 0) byte |= 0x80;
    out.push_back(byte);
  } while (length != 0);
  out.insert(out.end(), cut.begin(), cut.end());
}

}  // namespace

std::vector<std::uint8_t> discovery_answer(const DiscoveryInfo& info) {
  std::vector<std::uint8_t> out;
  out.reserve(16 + 2 * kDiscoveryTextCap);
  out.insert(out.end(), kDiscoveryMagic.begin(), kDiscoveryMagic.end());
  append_u32(out, info.version);
  append_u16(out, info.port);
  append_text(out, info.room);
  out.push_back(info.players);
  out.push_back(info.capacity);
  append_text(out, info.host);
  out.push_back(info.has_password);
  return out;
}

DiscoveryInfo discovery_info(const ServerApp& app) {
  DiscoveryInfo info;
  info.room = app.config.room;
  info.host = app.config.host;
  info.version = kProtocolVersion;
  info.port = app.config.port;
  info.has_password = app.room.password.empty() ? 0 : 1;
  info.players = clamp_cast<std::uint8_t>(active_count(app.room));
  info.capacity = clamp_cast<std::uint8_t>(app.config.capacity);
  return info;
}

DiscoveryState::DiscoveryState(std::uint16_t listen_port, std::vector<Ipv4Endpoint> announce_to)
    : listen_port_(listen_port), announce_to_(std::move(announce_to)) {}

std::optional<std::uint16_t> DiscoveryState::bound_port() const { return bound_port_; }

void DiscoveryState::step(const ServerApp& app, MonotonicTime now) {
  if (!socket_) {
    auto opened = UdpSocket::bind(Ipv4Endpoint{kAnyAddress, listen_port_});
    // Port taken: a socket on any port can still announce, though no query reaches it.
    if (!opened) opened = UdpSocket::bind(Ipv4Endpoint{kAnyAddress, 0});
    if (!opened) return;
    (void)opened->enable_broadcast();
    (void)opened->make_nonblocking();
    if (const auto local = opened->local_endpoint()) bound_port_ = local->port;
    socket_ = std::move(*opened);
  }

  // The answer is built only when a query or the announcement needs it, so a quiet pass
  // allocates nothing.
  std::optional<std::vector<std::uint8_t>> answer;
  const auto answer_bytes = [&]() -> const std::vector<std::uint8_t>& {
    if (!answer) answer = discovery_answer(discovery_info(app));
    return *answer;
  };

  std::array<std::uint8_t, kQueryBuffer> buffer;
  for (int handled = 0; handled < kMaxDatagramsPerPass; ++handled) {
    const auto received = socket_->receive(buffer);
    if (!received) break;
    if (received->length == kDiscoveryMagic.size() &&
        std::memcmp(buffer.data(), kDiscoveryMagic.data(), kDiscoveryMagic.size()) == 0) {
      (void)socket_->send_to(answer_bytes(), received->from);
    }
  }

  if (!last_announcement_ || now - *last_announcement_ >= kAnnouncementPeriod) {
    last_announcement_ = now;
    for (const Ipv4Endpoint& target : announce_to_) (void)socket_->send_to(answer_bytes(), target);
  }
}

}  // namespace brelk
