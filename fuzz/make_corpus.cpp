// Writes the seed corpora of the fuzz targets under the fuzz directory given as the only
// argument; `make fuzz-corpus` runs it.
// - corpus/: the frame decoder's, one file per sample message and protocol version, a
//   stream of all of them, and the framing edge cases.
// - corpus-save/: save files written by the server's own save path for a new world and for
//   a world with edits, items, players, homes and stops; the empty world; a version-1 file.
// - corpus-records/: stops files and single entity records taken from those worlds.
// - corpus-config/: the template the server writes and hand-written files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/net.h"
#include "engine/server.h"
#include "engine/serverapp.h"
#include "engine/world.h"
#include "net_samples.h"
#include "platform/durable_file.h"

namespace {

namespace fs = std::filesystem;
using brelk::Bytes;

void write_file(const fs::path& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

void write_file(const fs::path& path, const Bytes& bytes) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Bytes read_file(const fs::path& path) {
  auto bytes = brelk::read_file_bytes(path);
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), bytes.error().c_str());
    std::exit(1);
  }
  return std::move(*bytes);
}

// Saves `app` through the server's save path into `scratch` and copies the files written
// there into the corpora under `name`.
void save_into_corpus(brelk::ServerApp& app, const fs::path& scratch, const fs::path& dir, const std::string& name) {
  app.config.save = scratch / (name + ".qvsv");
  if (auto saved = brelk::save_world(app); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().c_str());
    std::exit(1);
  }
  write_file(dir / "corpus-save" / name, read_file(*app.config.save));
  const fs::path stops = brelk::stops_path_for(*app.config.save);
  if (fs::exists(stops)) write_file(dir / "corpus-records" / ("stops-" + name), read_file(stops));
}

// A world that has been played in: blocks dug and placed in several columns, dropped
// items, a minecart and an arrow, saved seats with full inventories, homes and stops.
void play_in(brelk::ServerApp& app) {
  brelk::World& world = app.room.world;
  const auto sx = static_cast<std::int32_t>(world.spawn.x);
  const auto sz = static_cast<std::int32_t>(world.spawn.z);
  for (std::int32_t i = 0; i < 24; ++i) {
    brelk::set_block(world, sx + i, 70, sz - i, static_cast<std::uint8_t>(1 + i % 20), static_cast<std::uint8_t>(i % 16));
    brelk::set_block(world, sx - 17 * i, 3 + i, sz + 5, 0, 0);
  }
  const std::uint16_t items[] = {1, 4, 17, 50, 256, 264, 280, 300};
  for (std::size_t i = 0; i < std::size(items); ++i) {
    if (const auto stack = brelk::make_stack(items[i], static_cast<std::uint16_t>(1 + i * 9))) {
      brelk::spawn_dropped_item(world, *stack, brelk::Vec3{world.spawn.x + static_cast<float>(i), world.spawn.y + 1.5F,
                                                       world.spawn.z});
    }
  }
  brelk::Entity cart;
  cart.id = world.next_entity_id++;
  cart.kind = brelk::EntityKind::Minecart;
  cart.pos = world.spawn;
  cart.vel = brelk::Vec3{0.25F, 0, -0.5F};
  cart.width = 0.98F;
  cart.height = 0.7F;
  cart.hp = 6;
  world.entities.push_back(cart);
  brelk::Entity arrow = cart;
  arrow.id = world.next_entity_id++;
  arrow.kind = brelk::EntityKind::Arrow;
  arrow.width = 0.5F;
  arrow.height = 0.5F;
  arrow.target = std::tuple{sx, 64, sz};
  arrow.owner = 3;
  arrow.power = 1.5F;
  world.entities.push_back(arrow);
  for (std::uint32_t seat = 0; seat < 3; ++seat) {
    brelk::Inventory inventory;
    for (std::size_t slot = 0; slot < inventory.s.size(); slot += 1 + seat) {
      if (const auto stack = brelk::make_stack(items[(slot + seat) % std::size(items)], 1 + slot)) inventory.s[slot] = *stack;
    }
    inventory.selected = static_cast<std::uint8_t>(seat * 3);
    inventory.grid_size = seat == 2 ? 3 : 2;
    const std::string name(1, static_cast<char>('a' + seat));
    app.room.saved_players.push_back(brelk::SavedPlayer{name, inventory, 100 + seat});
    world.homes.push_back(brelk::Home{100 + seat, sx + static_cast<std::int32_t>(seat), 65, sz});
  }
  world.stops[brelk::BlockPos{sx, 64, sz}] = brelk::Stop{40, 1};
  world.stops[brelk::BlockPos{sx + 3, 64, sz}] = brelk::Stop{2000, -1};
  world.stops[brelk::BlockPos{-sx, 12, sz - 1000}] = brelk::Stop{1, 0};
  world.time = 123456;
}

// The version-1 form of a save file without homes: version 1 and no home count.
Bytes as_version_one(Bytes bytes) {
  bytes[4] = 1;
  bytes.erase(bytes.end() - 9);  // the home count 0 before the checksum
  bytes.resize(bytes.size() - 8);
  const std::uint64_t checksum = brelk::fnv1a64(bytes);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(checksum >> (8 * i)));
  return bytes;
}

void write_entity_records(const brelk::World& world, const fs::path& dir) {
  int n = 0;
  for (const brelk::Entity& entity : world.entities) {
    if (!brelk::entity_writable(entity)) continue;
    Bytes record;
    brelk::write_entity(record, entity);
    write_file(dir / ("entity-" + std::to_string(n++)), record);
  }
}

void write_config_corpus(const fs::path& dir) {
  brelk::ServerConfig config = brelk::default_config();
  config.save = "world.qvsv";
  write_file(dir / "template-default", brelk::config_template(config));
  config.password = "秘密 pass";
  config.capacity = 3;
  config.perms = 0;
  config.save.reset();
  config.discovery = false;
  config.autosave = 1;
  config.view_radius = 9;
  config.banned = {"b", "某人|刷屏|127.0.0.1|72000", "c|理由||"};
  write_file(dir / "template-changed", brelk::config_template(config));
  write_file(dir / "hand-written",
             std::string_view("# 注释\r\n port = 25570 \r\nroom = \"引号里的房间\"\nhost='单引号'\n"
                              "perms=挖放,说话\nperms=build , chat\nseed=18446744073709551615\n"
                              "view_radius=-3\nautosave=0\ndiscovery=OFF\nsave=\nsave=\"\"\n"
                              "banned=a b c;d|原因\n不是键值\n=\nunknown=1\nworld=世界\n"
                              "capacity=99\npassword=\"\"\n"));
  write_file(dir / "bad-port", std::string_view("port=0\n"));
  write_file(dir / "bad-password", std::string_view("password=" + std::string(65, 'x') + "\n"));
  write_file(dir / "empty", std::string_view());
}

// The frame decoder's seeds in `dir`.
void write_message_corpus(const std::string& dir) {
  brelk::Bytes stream;
  std::set<brelk::Bytes> seen;
  int n = 0;
  for (const brelk::Message& message : brelk::samples::sample_messages()) {
    for (std::uint32_t version = 1; version <= brelk::kProtocolVersion; ++version) {
      const auto frame = brelk::encode_message(message, version);
      if (version == brelk::kProtocolVersion && frame) stream.insert(stream.end(), frame->begin(), frame->end());
      // Versions that give the same bytes need one seed only.
      if (!frame || !seen.insert(*frame).second) continue;
      write_file(dir + "/msg-" + std::to_string(n) + "-v" + std::to_string(version), *frame);
    }
    ++n;
  }
  write_file(dir + "/stream-all", stream);
  const std::vector<std::pair<const char*, brelk::Bytes>> edges = {
      {"edge-empty-frame", {0x00}},
      {"edge-prefix-continues", {0x85}},
      {"edge-max-frame-prefix", {0x80, 0x80, 0x40}},
      {"edge-too-big", {0x81, 0x80, 0x40}},
      {"edge-tenth-prefix", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"edge-unknown-tags", {0x01, 0x00, 0x02, 0x1E, 0xFF, 0x01, 0xC8}},
      {"edge-setblock-y128", {0x0F, 0x07, 0, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"edge-chunk-count", {0x0C, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 1, 2, 3}},
      {"edge-string-length", {0x08, 0x12, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x41}},
  };
  for (const auto& [name, bytes] : edges) write_file(dir + "/" + name, bytes);
}

// The file readers' seeds under the fuzz directory `dir`.
void write_file_corpora(const fs::path& dir) {
  for (const char* sub : {"corpus-save", "corpus-records", "corpus-config"}) fs::create_directories(dir / sub);
  const fs::path scratch = dir / "scratch";
  fs::create_directories(scratch);

  brelk::ServerConfig config = brelk::default_config();
  config.discovery = false;
  auto app = brelk::open_or_create_world(config);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    std::exit(1);
  }
  save_into_corpus(*app, scratch, dir, "new-world");
  play_in(*app);
  save_into_corpus(*app, scratch, dir, "played-world");
  write_entity_records(app->room.world, dir / "corpus-records");

  brelk::ServerApp empty{config, brelk::Room{}};
  save_into_corpus(empty, scratch, dir, "empty-world");
  write_file(dir / "corpus-save" / "empty-world-v1", as_version_one(read_file(dir / "corpus-save" / "empty-world")));
  write_file(dir / "corpus-records" / "stops-empty", brelk::encode_stops({}));

  write_config_corpus(dir / "corpus-config");
  fs::remove_all(scratch);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus FUZZ_DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir / "corpus");
  write_message_corpus((dir / "corpus").string());
  write_file_corpora(dir);
  return 0;
}
