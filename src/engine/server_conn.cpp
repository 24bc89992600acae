// The run loop's side of every TCP connection: accepting, reading with the preamble and the
// frame decoder, dropping players that fall behind, writing the queued frames, closing.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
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

Player* connection_player(Room& room, Connection& connection) {
  if (connection.player_generation != room.players_generation) {
    connection.player = find_player(room, connection.id);
    connection.player_generation = room.players_generation;
  }
  return connection.player;
}

namespace {

// What the wait should watch a connection for: its bytes while it is open, and room to
// write while bytes wait for a full socket.
Interest wanted_interest(const Connection& connection) {
  if (connection.closing) return connection.outbound.empty() ? Interest::None : Interest::Write;
  return connection.outbound.empty() ? Interest::Read : Interest::ReadWrite;
}

void watch(LoopState& loop, Connection& connection) {
  const Interest wanted = wanted_interest(connection);
  if (wanted == connection.interest || !loop.poller) return;
  if (loop.poller->change(connection.socket.descriptor(), connection.id, wanted)) connection.interest = wanted;
}

// Takes the connection at `index` out of the list at once (the last one moves into its
// place), closes its socket and removes its player.
void close_now(LoopState& loop, ServerApp& app, std::size_t index) {
  Connection& connection = loop.connections[index];
  const std::uint32_t id = connection.id;
  const Player* player = connection_player(app.room, connection);
  const bool joined = player != nullptr && player->joined;
  connection.socket.close();
  if (index + 1 != loop.connections.size()) connection = std::move(loop.connections.back());
  loop.connections.pop_back();
  (void)remove_player(app.room, id);
  // The others' Bye was queued after this pass's flush: the next pass writes it at once
  // instead of leaving it for the next tick.
  if (joined) loop.flush_all = true;
}

// Before a new connection is taken: with kUnjoinedLimit connections not joined yet, the
// one accepted first goes, so a flood of idle connections cannot lock players out.
void make_room_for_unjoined(LoopState& loop, ServerApp& app) {
  std::size_t unjoined = 0;
  std::optional<std::size_t> oldest;
  for (std::size_t i = 0; i < loop.connections.size(); ++i) {
    Connection& connection = loop.connections[i];
    if (connection.joined) continue;
    if (const Player* player = connection_player(app.room, connection); player != nullptr && player->joined) {
      connection.joined = true;
      continue;
    }
    ++unjoined;
    if (!oldest || connection.id < loop.connections[*oldest].id) oldest = i;
  }
  if (unjoined < kUnjoinedLimit || !oldest) return;
  // A connection already on its way out was told why (or needs no word).
  if (!loop.connections[*oldest].closing) {
    print_out(fill("· {} 一直没进房间，连接太多，先断开了", {loop.connections[*oldest].peer}));
  }
  close_now(loop, app, *oldest);
}

// The body length the next frame in the buffer announces, once its prefix is complete.
std::optional<std::uint64_t> announced_length(const RecvBuffer& buffer) {
  ByteCursor cursor(std::span<const std::uint8_t>(buffer.bytes), static_cast<std::size_t>(buffer.pos));
  return read_varint(cursor);
}

// Moves the bytes of every queued frame to the back of `outbound`, in order, and empties the
// queue in the same walk: each frame is let go (its buffer back to the pool) as soon as its
// bytes are copied, while its bytes are still in the cache.
void take_frames(ByteQueue& outbound, std::vector<Frame>& queue) {
  for (Frame& frame : queue) {
    if (frame) outbound.append(*frame);
    frame.reset();
  }
  queue.clear();
}

// A player that has not joined holds little: its handshake fits in kUnjoinedByteLimit.
bool within_unjoined_limits(const Player& player) {
  if (player.joined) return true;
  if (player.recv_buffer.unread() > kUnjoinedByteLimit) return false;
  const std::optional<std::uint64_t> length = announced_length(player.recv_buffer);
  return !length || *length <= kUnjoinedByteLimit;
}

}  // namespace

void mark_closing(Connection& connection, MonotonicTime now) {
  if (connection.closing) return;
  connection.closing = true;
  connection.closing_since = now;
  // A closing connection is not read any more, so frames left undecoded never will be;
  // left marked, they would keep the loop from sleeping until the connection is gone.
  connection.backlog = false;
}

void accept_connections(LoopState& loop, ServerApp& app, TcpListener& listener) {
  if (!loop.listener_readable || loop.accept_paused) return;
  while (true) {
    auto accepted = listener.accept();
    if (!accepted) {
      if (accepted.error() == IoStatus::Interrupted) continue;
      if (accepted.error() != IoStatus::WouldBlock && loop.poller) {
        // Out of descriptors, say: the listener stays readable, so watching it would wake
        // every wait for nothing. It is looked at again after the next tick.
        loop.accept_paused = true;
        (void)loop.poller->change(listener.descriptor(), kListenerToken, Interest::None);
      }
      return;
    }
    TcpSocket socket = std::move(*accepted);
    const std::optional<std::string> address = socket.peer_address();
    if (!address) {
      socket.close();
      return;
    }
    make_room_for_unjoined(loop, app);
    const std::string peer = socket.peer_text().value_or(std::string(kUnknownPeer));
    print_out(fill("· 有人连进来：{}", {peer}));
    const std::uint32_t id = loop.next_connection_id;
    add_player(app.room, id, *address);
    Connection connection;
    connection.peer = peer;
    connection.socket = std::move(socket);
    connection.id = id;
    connection.join_timer_since = loop.now;
    // Its first bytes may already be here; they are read in this pass.
    connection.readable = true;
    if (loop.poller) (void)loop.poller->add(connection.socket.descriptor(), id, Interest::Read);
    loop.connections.push_back(std::move(connection));
    ++loop.next_connection_id;
  }
}

void resume_accepting(LoopState& loop, TcpListener& listener) {
  if (!loop.accept_paused) return;
  loop.accept_paused = false;
  loop.listener_readable = true;
  if (loop.poller) (void)loop.poller->change(listener.descriptor(), kListenerToken, Interest::Read);
}

namespace {

void report_bad_bytes(LoopState& loop, Connection& connection) {
  print_err(fill("· {} 发来的字节解不开，先收了", {connection.peer}));
  mark_closing(connection, loop.now);
}

// What follows every decode and handling of a connection's frames, whether its bytes were just
// read or waited from an earlier pass: answers to its own requests (a Pong, a Deny, the join)
// leave in this pass, bytes that do not decode or that overrun what a connection may hold before
// its join close it, a finished join ends its join timer and each Hello answered restarts it.
// `queued` is the length of the player's send queue before the decode. False when the
// connection is now closing.
bool settle_decode(LoopState& loop, Connection& connection, Room& room, std::size_t queued, ReceiveOutcome outcome) {
  // The handlers may have removed the player (Bye).
  Player* player = connection_player(room, connection);
  if (player != nullptr && player->send_queue.size() > queued) connection.asked = true;
  if (outcome == ReceiveOutcome::BadBytes) {
    report_bad_bytes(loop, connection);
    return false;
  }
  if (player == nullptr) return true;
  if (!within_unjoined_limits(*player)) {
    player->leaving = true;
    print_out(fill("· {} 还没进房间就发来太多字节，先断开了", {connection.peer}));
    mark_closing(connection, loop.now);
    return false;
  }
  if (player->joined) connection.joined = true;
  if (player->hellos != connection.hellos) {
    connection.hellos = player->hellos;
    connection.join_timer_since = loop.now;
  }
  return true;
}

}  // namespace

void receive_from_connections(LoopState& loop, ServerApp& app) {
  Room& room = app.room;
  // One fixed read buffer for every connection.
  thread_local std::array<std::uint8_t, kReadChunk> buffer;
  for (Connection& connection : loop.connections) {
    if (connection.closing) continue;
    if (!connection.readable && !connection.backlog) continue;
    // Frames left over from a full batch go first, before anything new is read.
    if (connection.backlog) {
      const Player* player = connection_player(room, connection);
      const std::uint64_t before = player != nullptr ? player->recv_buffer.unread() : 0;
      const std::size_t queued = player != nullptr ? player->send_queue.size() : 0;
      const ReceiveOutcome outcome = drain_backlog(room, connection.id, &connection.backlog);
      player = connection_player(room, connection);
      const std::uint64_t after = player != nullptr ? player->recv_buffer.unread() : 0;
      loop.bytes_read_this_pass += before > after ? before - after : 0;
      if (!settle_decode(loop, connection, room, queued, outcome)) continue;
    }
    if (!connection.readable) continue;

    std::size_t total = 0;
    Player* player = connection_player(room, connection);
    while (true) {
      // A client far ahead of its handling is not read until its waiting frames are decoded.
      if (player != nullptr && player->recv_buffer.unread() > kRecvBacklogLimit) break;
      const IoResult result = connection.socket.read(buffer);
      if (result.status == IoStatus::Interrupted) continue;
      if (result.status == IoStatus::WouldBlock) break;
      if (result.status != IoStatus::Done || result.bytes == 0) {
        mark_closing(connection, loop.now);
        break;
      }
      loop.bytes_read_this_pass += result.bytes;
      if (player == nullptr) {
        report_bad_bytes(loop, connection);
        break;
      }
      if (!player->leaving) {
        const std::size_t queued = player->send_queue.size();
        const auto outcome = receive_bytes(room, connection.id,
                                           std::span<const std::uint8_t>(buffer.data(), result.bytes),
                                           &connection.backlog);
        if (!settle_decode(loop, connection, room, queued, outcome)) break;
        // The handlers may have removed the player (Bye) or finished its join.
        player = connection_player(room, connection);
      }
      total += result.bytes;
      if (total >= kReadBudgetPerPass) break;
      if (player == nullptr || player->leaving) break;
      // A short read emptied the socket; whatever comes later makes the wait report it
      // again, so asking once more would only hear "would block".
      if (result.bytes < buffer.size() && loop.poller) break;
    }
  }
}

namespace {

// Nothing more is written to the connection: what waits is dropped, so is what the room
// queues for it from now on, and the close step closes it at once.
void write_off(LoopState& loop, Connection& connection) {
  connection.outbound.clear();
  connection.written_off = true;
  mark_closing(connection, loop.now);
}

// Writes `outbound` in 64 KiB pieces until it is empty or the socket would block.
void write_outbound(LoopState& loop, Connection& connection) {
  while (!connection.outbound.empty()) {
    const IoResult result = connection.socket.write(connection.outbound.front(kWriteChunk));
    if (result.status == IoStatus::Done) {
      if (result.bytes == 0) {
        mark_closing(connection, loop.now);
        return;
      }
      connection.outbound.consume(result.bytes);
      continue;
    }
    if (result.status == IoStatus::Interrupted) continue;
    if (result.status == IoStatus::WouldBlock) return;
    // The peer is gone: what waits for it can never be delivered.
    write_off(loop, connection);
    return;
  }
}

// Moves the player's queued frames to `outbound` and writes what the socket takes. Memory
// per connection is bounded: a peer that leaves more than kOutboundLimit bytes waiting cannot
// keep up with what the room sends it, and is let go instead of buffering without end.
void send_queued(LoopState& loop, Connection& connection, Player& player) {
  take_frames(connection.outbound, player.send_queue);
  connection.waiting_since.reset();
  write_outbound(loop, connection);
  if (connection.outbound.size() <= kOutboundLimit) return;
  if (!connection.closing) print_out(fill("· {} 收得太慢（或者发得太快），先请出去了", {connection.peer}));
  write_off(loop, connection);
}

}  // namespace

void drop_slow_players(LoopState& loop, ServerApp& app) {
  for (Connection& connection : loop.connections) {
    if (connection.closing) continue;
    Player* player = connection_player(app.room, connection);
    if (player == nullptr || !is_slow(*player)) continue;
    // So many frames queued in one pass say nothing of whether this peer reads: another
    // player's burst of moves or chat lines, relayed to everyone, or a loop catching up after a
    // stall, queues them for every player alike. They are written now, and only a peer whose
    // socket leaves too much of them waiting is let go.
    send_queued(loop, connection, *player);
    watch(loop, connection);
  }
}

void flush_connections(LoopState& loop, ServerApp& app) {
  const bool everything = std::exchange(loop.flush_all, false);
  loop.flush_due.reset();
  for (Connection& connection : loop.connections) {
    const bool asked = std::exchange(connection.asked, false);
    // What the room queued for it goes with its player in this pass's close step.
    if (connection.written_off) continue;
    Player* player = connection_player(app.room, connection);
    if (player != nullptr && !player->send_queue.empty()) {
      const bool due = everything || asked || connection.closing || player->leaving ||
                       player->send_queue.size() >= kFlushFrames ||
                       (connection.waiting_since && loop.now - *connection.waiting_since >= kFlushDelay);
      if (due) {
        send_queued(loop, connection, *player);
        watch(loop, connection);
        continue;
      }
      // Relayed frames wait a little, so that a busy room's frames leave in batches.
      if (!connection.waiting_since) connection.waiting_since = loop.now;
      const MonotonicTime at = *connection.waiting_since + kFlushDelay;
      loop.flush_due = loop.flush_due ? std::min(*loop.flush_due, at) : at;
    }
    // Bytes left from a full socket go out once the wait found room for them.
    if (!connection.writable) continue;
    write_outbound(loop, connection);
    watch(loop, connection);
  }
}

void close_finished_connections(LoopState& loop, ServerApp& app) {
  Room& room = app.room;
  const MonotonicTime now = loop.now;
  // A connection that never finishes its join holds nothing for long.
  for (std::size_t i = 0; i < loop.connections.size();) {
    Connection& connection = loop.connections[i];
    if (connection.joined || now - connection.join_timer_since < kJoinTimeout) {
      ++i;
      continue;
    }
    if (const Player* player = connection_player(room, connection); player != nullptr && player->joined) {
      connection.joined = true;
      ++i;
      continue;
    }
    if (!connection.closing) print_out(fill("· {} 十秒内没进房间，先断开了", {connection.peer}));
    close_now(loop, app, i);
  }
  for (std::size_t i = 0; i < loop.connections.size();) {
    Connection& connection = loop.connections[i];
    const Player* player = connection_player(room, connection);
    // A connection whose player is gone or leaving is marked closing at once, even while
    // bytes still wait for it: it still gets them when the peer reads, but the closing grace
    // now runs, so a kicked peer that never reads cannot hold its seat for ever. Closing a
    // connection removes only its own player, so marking each one as the walk comes to it
    // marks the same ones as marking them all first would.
    if (player == nullptr || player->leaving) mark_closing(connection, now);
    // Frames queued after this pass's flush (a kick from the console) still wait in the
    // player's queue: they leave with the next flush before the socket closes.
    const bool nothing_waits = connection.outbound.empty() && (player == nullptr || player->send_queue.empty());
    const bool done = connection.closing &&
                      (connection.written_off || nothing_waits || now - connection.closing_since >= kClosingGrace);
    if (!done) {
      watch(loop, connection);
      ++i;
      continue;
    }
    close_now(loop, app, i);
  }
}

void close_all_connections(LoopState& loop, ServerApp& app) {
  for (const Connection& connection : loop.connections) (void)remove_player(app.room, connection.id);
  for (Connection& connection : loop.connections) connection.socket.close();
  loop.connections.clear();
}

}  // namespace brelk
