#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault.h"
#include "base/text.h"
#include "engine/net.h"
#include "engine/room.h"

namespace brelk {

namespace {

// Frame buffers reused from send to send. A buffer is free again once every queue that held
// it has been flushed (the pool then holds the only reference), so a room in steady state
// encodes its traffic without allocating. Buffers are handed out round-robin, which matches
// the first-in first-out order in which the queues let them go.
class FramePool {
 public:
  std::shared_ptr<Bytes> take() {
    const std::size_t count = frames_.size();
    for (std::size_t probe = 0; probe < std::min(count, kProbes); ++probe) {
      std::shared_ptr<Bytes>& frame = frames_[cursor_];
      cursor_ = (cursor_ + 1) % count;
      if (frame.use_count() != 1) continue;
      // A rare large frame (a full column of edits) is not kept around.
      if (frame->capacity() > kMaxPooledBytes) frame = fresh();
      frame->clear();
      return frame;
    }
    std::shared_ptr<Bytes> frame = fresh();
    if (count < kMaxPooled) frames_.push_back(frame);
    return frame;
  }

 private:
  static constexpr std::size_t kProbes = 8;
  static constexpr std::size_t kMaxPooled = 8192;
  static constexpr std::size_t kFirstCapacity = 128;
  static constexpr std::size_t kMaxPooledBytes = 4096;

  static std::shared_ptr<Bytes> fresh() {
    auto frame = std::make_shared<Bytes>();
    frame->reserve(kFirstCapacity);
    return frame;
  }

  std::vector<std::shared_ptr<Bytes>> frames_;
  std::size_t cursor_ = 0;
};

// One pool per thread, like the rooms a thread runs (the self-check runs a second room on
// a thread of its own).
FramePool& frame_pool() {
  thread_local FramePool pool;
  return pool;
}

}  // namespace

Outgoing::Outgoing(const Message& message)
    : message_(message),
      min_version_(message_min_version(message).value_or(kProtocolVersion + 1)),
      per_version_(message_varies_by_version(message)) {}

Frame& Outgoing::version_frame(std::uint32_t version) {
  if (!version_frames_) version_frames_ = std::make_unique<std::array<Frame, kProtocolVersion + 1>>();
  return (*version_frames_)[version];
}

void Outgoing::encode(std::uint32_t version, Frame& frame) {
  std::shared_ptr<Bytes> bytes = frame_pool().take();
  if (!append_frame(*bytes, message_, version)) BRELK_FAULT("a message its recipient's version knows was not encoded");
  frame = std::move(bytes);
}

void send_to(Room& room, std::uint32_t player_id, const Message& message) {
  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  Outgoing(message).deliver(*player);
}

void broadcast(Room& room, const Message& message) {
  send_where(room, message, [](const Player& player) { return is_live(player); });
}

void broadcast_weather(Room& room) {
  msg::Weather weather{.precip = 3, .thunder = false};
  if (room.world.fixed_weather) {
    weather.precip = static_cast<std::uint8_t>(room.world.fixed_weather->precip);
    weather.thunder = room.world.fixed_weather->thunder;
  }
  broadcast(room, weather);
}

void send_deny(Room& room, std::uint32_t player_id, std::string_view text) {
  send_to(room, player_id, msg::Deny{.reason = std::string(text)});
}

void refuse_join(Room& room, std::uint32_t player_id, std::string_view text) {
  ++room.refused_count;
  send_deny(room, player_id, text);
}

void broadcast_notice(Room& room, std::string_view text) {
  broadcast(room, msg::Chat{.from = 0, .text = std::string(text)});
}

void host_say(Room& room, std::string_view text) {
  const std::string_view said = trim(text);
  if (said.empty()) return;
  send_where(room, msg::Chat{.from = 0, .text = std::string(said)},
             [](const Player& player) { return player.joined; });
  room.events.push_back(
      {.kind = EventKind::Chat, .player = kHostPlayerId, .name = room.host_name, .text = std::string(said)});
}

void kick_player(Room& room, std::uint32_t player_id, std::string_view reason) {
  Player* player = find_player(room, player_id);
  if (player == nullptr || player->leaving) return;
  const Message kick = msg::Kick{.reason = std::string(reason)};
  Outgoing(kick).deliver(*player);
  player->leaving = true;
  room.events.push_back(
      {.kind = EventKind::Left, .player = player_id, .name = player->name, .text = std::string(reason)});
}

std::size_t kick_by_name(Room& room, std::string_view name, std::string_view reason) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, player] : room.players) {
    if (is_live(player) && player.name == name) ids.push_back(id);
  }
  for (const std::uint32_t id : ids) kick_player(room, id, reason);
  return ids.size();
}

void add_strike(Room& room, std::uint32_t player_id, std::string_view text) {
  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  ++player->strikes;
  const bool kick = player->strikes >= kStrikeLimit;
  send_deny(room, player_id, text);
  if (kick) kick_player(room, player_id, "乱发请求，先请你出去");
}

void push_fx(World& world, const FxRecord& record) {
  if (world.fx_queue.size() >= kMaxFx) {
    world.fx_queue.erase(world.fx_queue.begin(),
                         world.fx_queue.begin() + static_cast<std::ptrdiff_t>(world.fx_queue.size() - kMaxFx + 1));
  }
  world.fx_queue.push_back(record);
}

msg::MoveEntity move_entity_of(const Entity& entity) {
  return msg::MoveEntity{.id = entity.id,
                         .pos = entity.pos,
                         .vel = entity.vel,
                         .yaw = entity.yaw,
                         .pitch = entity.pitch,
                         .hp = entity.hp,
                         .on_ground = entity.on_ground,
                         .in_water = entity.in_water};
}

void sync_entity(Room& room, std::uint32_t entity_id, std::uint32_t except) {
  if (const Entity* entity = entity_by_id(room.world, entity_id)) {
    sync_entity(room, *entity, except);
    return;
  }
  // A gone entity is no longer known to anyone it is announced to.
  const Message gone = msg::RemoveEntity{.id = entity_id};
  Outgoing remove(gone);
  for (auto& [id, player] : room.players) {
    if (!is_live(player) || id == except) continue;
    player.known.erase(entity_id);
    remove.deliver(player);
  }
}

void sync_entity(Room& room, const Entity& entity, std::uint32_t except) {
  // A player the tick's entity sync has seen knows every entity that has a snapshot (see
  // Player::entities_synced), so only an entity the sync has not taken in yet, or a player
  // it has not seen, needs a look into the player's known set. Ids are never reused, so an
  // id a gone entity left behind in the snapshots never stands for an entity in the world.
  const bool snapshotted = room.entity_snapshots.contains(entity.id);
  const Message move = move_entity_of(entity);
  Outgoing move_out(move);
  // Most announcements are moves of entities everyone knows: AddEntity is only made for
  // the first player that learns of the entity.
  std::optional<Message> add;
  std::optional<Outgoing> add_out;
  for (auto& [id, player] : room.players) {
    if (!is_live(player) || id == except) continue;
    const bool knew = player.entities_synced && snapshotted;
    if (!knew && player.known.insert(entity.id).second) {
      if (!add_out) add_out.emplace(add.emplace(msg::AddEntity{.entity = entity}));
      add_out->deliver(player);
    }
    move_out.deliver(player);
  }
}

}  // namespace brelk
