// The run loop's side of every TCP connection: accepting, reading with the preamble and the
// frame decoder, dropping players that fall behind, writing the queued frames, closing.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/server.h"

namespace brelk {

namespace {

constexpr std::string_view kUnknownPeer = "某个地址";

void print_out(const std::string& line) { print_lines({line}); }

void print_err(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The frames still queued for the player, in bytes.
std::size_t queued_bytes(const Player& player) {
  std::size_t total = 0;
  for (const Frame& frame : player.send_queue) total += frame ? frame->size() : 0;
  return total;
}

// Decodes at most one batch from the player's receive buffer and hands each message on.
// A decode error marks the player leaving and drops the whole batch unhandled.
ReceiveOutcome decode_and_handle(Room& room, std::uint32_t player_id, bool* backlog) {
  Player* player = find_player(room, player_id);
  if (player == nullptr || player->leaving) {
    *backlog = false;
    return ReceiveOutcome::Taken;
  }
  // The batch is a per-thread buffer: the loop runs on one thread and the messages of one
  // batch are handled before the next is decoded, so it is reused across passes.
  thread_local std::vector<Message> batch;
  batch.clear();
  bool full = false;
  while (true) {
    if (batch.size() >= kMessageBatchLimit) {
      full = true;
      break;
    }
    auto decoded = decode_frame(player->recv_buffer);
    if (!decoded) {
      player->leaving = true;
      batch.clear();
      *backlog = false;
      return ReceiveOutcome::BadBytes;
    }
    if (!decoded->has_value()) break;
    batch.push_back(std::move(**decoded));
  }
  // A full batch may have stopped just before more complete frames; the loop decodes them
  // in its next pass even when no new bytes arrive, so a pipelining client is never stuck.
  *backlog = full && player->recv_buffer.unread() > 0;
  for (const Message& message : batch) {
    // Each message may remove or kick the player (Bye, a strike), so look it up again.
    dispatch(room, player_id, message);
  }
  batch.clear();
  return ReceiveOutcome::Taken;
}

}  // namespace

// ---- ByteQueue ----

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Drop the consumed front before growing, so the queue never holds more than twice
  // what is waiting.
  if (head_ > 0 && head_ >= bytes_.size() / 2) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> ByteQueue::front(std::size_t max) const {
  return std::span<const std::uint8_t>(bytes_).subspan(head_, std::min(max, size()));
}

void ByteQueue::consume(std::size_t count) {
  head_ += std::min(count, size());
  if (head_ == bytes_.size()) {
    bytes_.clear();
    head_ = 0;
  }
}

void ByteQueue::clear() {
  std::vector<std::uint8_t>().swap(bytes_);
  head_ = 0;
}

// ---- Bytes of one read ----

ReceiveOutcome receive_bytes(Room& room, std::uint32_t player_id, std::span<const std::uint8_t> bytes,
                             bool* backlog) {
  Player* player = find_player(room, player_id);
  if (player == nullptr || player->leaving) return ReceiveOutcome::Taken;

  if (!player->preamble_seen) {
    const std::size_t missing = 4 - std::min<std::size_t>(player->preamble.size(), 4);
    const std::size_t taken = std::min(missing, bytes.size());
    player->preamble.insert(player->preamble.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    bytes = bytes.subspan(taken);
    if (player->preamble.size() < 4) return ReceiveOutcome::Taken;
    if (player->preamble[0] != 'Q' || player->preamble[1] != 'V') return ReceiveOutcome::BadBytes;
    const auto version = static_cast<std::uint32_t>(player->preamble[2] | (player->preamble[3] << 8));
    player->preamble_seen = true;
    player->version = version;
    player->preamble.clear();
    if (version < kMinProtocolVersion || version > kProtocolVersion) {
      player->leaving = true;
      send_deny(room, player_id,
                fill("版本对不上（你 v{}，房主 v{}；这个房主能接受 v{}~v{}）",
                     {to_text(version), to_text(kProtocolVersion), to_text(kMinProtocolVersion),
                      to_text(kProtocolVersion)}));
      return ReceiveOutcome::Taken;
    }
  }

  player->recv_buffer.compact();
  player->recv_buffer.append(bytes);
  return decode_and_handle(room, player_id, backlog);
}

ReceiveOutcome drain_backlog(Room& room, std::uint32_t player_id, bool* backlog) {
  return decode_and_handle(room, player_id, backlog);
}

// ---- Steps of the pass ----

void mark_closing(Connection& connection) {
  if (connection.closing) return;
  connection.closing = true;
  connection.closing_since = monotonic_now();
}

void accept_connections(LoopState& loop, ServerApp& app, TcpListener& listener) {
  while (true) {
    auto accepted = listener.accept();
    if (!accepted) return;
    TcpSocket socket = std::move(*accepted);
    const std::optional<std::string> address = socket.peer_address();
    if (!address) {
      socket.close();
      return;
    }
    const std::string peer = socket.peer_text().value_or(std::string(kUnknownPeer));
    print_out(fill("· 有人连进来：{}", {peer}));
    const std::uint32_t id = loop.next_connection_id;
    add_player(app.room, id, *address);
    Connection connection;
    connection.peer = peer;
    connection.socket = std::move(socket);
    connection.id = id;
    loop.connections.push_back(std::move(connection));
    ++loop.next_connection_id;
  }
}

void receive_from_connections(LoopState& loop, ServerApp& app) {
  Room& room = app.room;
  // One fixed read buffer for every connection.
  thread_local std::array<std::uint8_t, kReadChunk> buffer;
  for (Connection& connection : loop.connections) {
    if (connection.closing) continue;
    const auto bad_bytes = [&] {
      print_err(fill("· {} 发来的字节解不开，先收了", {connection.peer}));
      mark_closing(connection);
    };

    // Frames left over from a full batch go first, before anything new is read.
    if (connection.backlog) {
      Player* player = find_player(room, connection.id);
      const std::uint64_t before = player != nullptr ? player->recv_buffer.unread() : 0;
      if (drain_backlog(room, connection.id, &connection.backlog) == ReceiveOutcome::BadBytes) {
        bad_bytes();
        continue;
      }
      player = find_player(room, connection.id);
      const std::uint64_t after = player != nullptr ? player->recv_buffer.unread() : 0;
      loop.bytes_read_this_pass += before > after ? before - after : 0;
    }

    std::size_t total = 0;
    while (true) {
      Player* player = find_player(room, connection.id);
      // A client far ahead of its handling is not read until its waiting frames are decoded.
      if (player != nullptr && player->recv_buffer.unread() > kRecvBacklogLimit) break;
      const IoResult result = connection.socket.read(buffer);
      if (result.status == IoStatus::Interrupted) continue;
      if (result.status == IoStatus::WouldBlock) break;
      if (result.status != IoStatus::Done || result.bytes == 0) {
        mark_closing(connection);
        break;
      }
      loop.bytes_read_this_pass += result.bytes;
      if (player == nullptr) {
        bad_bytes();
        break;
      }
      if (!player->leaving) {
        const auto outcome = receive_bytes(room, connection.id,
                                           std::span<const std::uint8_t>(buffer.data(), result.bytes),
                                           &connection.backlog);
        if (outcome == ReceiveOutcome::BadBytes) {
          bad_bytes();
          break;
        }
      }
      total += result.bytes;
      if (total >= kReadBudgetPerPass) break;
      player = find_player(room, connection.id);
      if (player == nullptr || player->leaving) break;
    }
  }
}

void drop_slow_players(LoopState& loop, ServerApp& app) {
  const std::vector<std::uint32_t> slow = slow_players(app.room);
  if (slow.empty()) return;
  for (Connection& connection : loop.connections) {
    if (connection.closing) continue;
    if (std::find(slow.begin(), slow.end(), connection.id) == slow.end()) continue;
    print_out(fill("· {} 收得太慢（或者发得太快），先请出去了", {connection.peer}));
    mark_closing(connection);
  }
}

void flush_connections(LoopState& loop, ServerApp& app) {
  for (Connection& connection : loop.connections) {
    if (Player* player = find_player(app.room, connection.id)) {
      if (!player->send_queue.empty()) {
        // Memory per connection is bounded: a peer that cannot keep up with what the room
        // sends it is let go instead of buffering without end.
        if (connection.outbound.size() + queued_bytes(*player) > kOutboundLimit) {
          if (!connection.closing) {
            print_out(fill("· {} 收得太慢（或者发得太快），先请出去了", {connection.peer}));
          }
          player->send_queue.clear();
          connection.outbound.clear();
          mark_closing(connection);
          continue;
        }
        for (const Frame& frame : player->send_queue) {
          if (frame) connection.outbound.append(*frame);
        }
        player->send_queue.clear();
      }
    }
    while (!connection.outbound.empty()) {
      const IoResult result = connection.socket.write(connection.outbound.front(kWriteChunk));
      if (result.status == IoStatus::Done) {
        if (result.bytes == 0) {
          mark_closing(connection);
          break;
        }
        connection.outbound.consume(result.bytes);
        continue;
      }
      if (result.status == IoStatus::Interrupted) continue;
      if (result.status == IoStatus::WouldBlock) break;
      // The peer is gone: what waits for it can never be delivered.
      connection.outbound.clear();
      mark_closing(connection);
      break;
    }
  }
}

void close_finished_connections(LoopState& loop, ServerApp& app) {
  Room& room = app.room;
  // A connection whose player is gone or leaving is marked closing at once, even while bytes
  // still wait for it: it still gets them when the peer reads, but the closing grace now runs,
  // so a kicked peer that never reads cannot hold its seat for ever.
  for (Connection& connection : loop.connections) {
    if (connection.closing) continue;
    const Player* player = find_player(room, connection.id);
    if (player == nullptr || player->leaving) mark_closing(connection);
  }
  const MonotonicTime now = monotonic_now();
  for (std::size_t i = 0; i < loop.connections.size();) {
    Connection& connection = loop.connections[i];
    // Frames queued after this pass's flush (a kick from the console) still wait in the
    // player's queue: they leave with the next flush before the socket closes.
    const Player* player = find_player(room, connection.id);
    const bool nothing_waits = connection.outbound.empty() && (player == nullptr || player->send_queue.empty());
    const bool done = connection.closing && (nothing_waits || now - connection.closing_since >= kClosingGrace);
    if (!done) {
      ++i;
      continue;
    }
    const std::uint32_t id = connection.id;
    connection.socket.close();
    if (i + 1 != loop.connections.size()) connection = std::move(loop.connections.back());
    loop.connections.pop_back();
    (void)remove_player(room, id);
  }
}

void close_all_connections(LoopState& loop, ServerApp& app) {
  for (const Connection& connection : loop.connections) (void)remove_player(app.room, connection.id);
  for (Connection& connection : loop.connections) connection.socket.close();
  loop.connections.clear();
}

}  // namespace brelk
