// What the loop does after every tick: the admin log file, released bans, event lines,
// autosave, and printing the tick's lines together.

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "engine/server.h"

namespace brelk {

namespace {

namespace fs = std::filesystem;

// Closes a C stream when it goes out of scope.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// A name exists when the file system can read its metadata.
bool path_exists(const fs::path& path) {
  std::error_code error;
  (void)fs::status(path, error);
  return !error;
}

std::string log_error_line(const fs::path& log_path, std::string_view why) {
  return fill("管理记录写不进 {}：{}", {log_path.string(), why});
}

// Moves the log file aside under `date`; false (and the error line added) on failure.
bool rotate_log(const fs::path& log_path, std::string_view date, std::vector<std::string>& lines) {
  std::error_code error;
  fs::rename(log_path, rotated_log_name(log_path, date), error);
  if (!error) return true;
  lines.push_back(log_error_line(log_path, error.message()));
  return false;
}

// Appends the queued admin records to the log file, rotating it first by date and size.
// The queue is taken whole: records that do not reach the file stay only in the admin log.
void write_admin_records(Room& room, const WallClock& wall_clock, std::vector<std::string>& lines) {
  if (room.admin_log_queue.empty()) return;
  std::deque<std::string> batch;
  batch.swap(room.admin_log_queue);
  // Without a log path (the self-check) the records stay in memory only.
  if (room.log_path.empty()) return;

  const std::string today = utc_stamp(wall_clock()).substr(0, 10);
  const fs::path& log_path = room.log_path;
  if (!room.log_date.empty() && room.log_date != today && path_exists(log_path)) {
    // The date stays old on failure, so the next batch tries the same move again.
    if (!rotate_log(log_path, room.log_date, lines)) return;
  }
  room.log_date = today;

  std::error_code size_error;
  const std::uintmax_t size = fs::file_size(log_path, size_error);
  if (!size_error && size >= room.log_size_limit) {
    if (!rotate_log(log_path, today, lines)) return;
  }

  FileHandle file(std::fopen(log_path.c_str(), "ab"));
  if (!file) {
    lines.push_back(log_error_line(log_path, std::system_category().message(errno)));
    return;
  }
  for (const std::string& record : batch) {
    if (std::fwrite(record.data(), 1, record.size(), file.get()) != record.size() ||
        std::fputc('\n', file.get()) == EOF) {
      lines.push_back(log_error_line(log_path, std::system_category().message(errno)));
      return;
    }
  }
  if (std::fclose(file.release()) != 0) {
    lines.push_back(log_error_line(log_path, std::system_category().message(errno)));
  }
}

// Reports the bans the tick released and writes the remaining list to the configuration.
void report_released_bans(ServerApp& app, std::vector<std::string>& lines) {
  if (app.room.released_bans.empty()) return;
  std::vector<std::string> released;
  released.swap(app.room.released_bans);

  app.config.banned.clear();
  for (const BanEntry& entry : app.room.bans) app.config.banned.push_back(format_ban_entry(entry));
  for (const std::string& name : released) {
    lines.push_back(fill("· 「{}」的封禁到期，已经放行了", {name}));
  }
  if (auto written = write_banned_line(app); !written) lines.push_back(std::move(written.error()));
}

void report_events(Room& room, std::vector<std::string>& lines) {
  if (room.events.empty()) return;
  std::vector<Event> events;
  events.swap(room.events);
  for (const Event& event : events) {
    switch (event.kind) {
      case EventKind::Joined:
        ++room.joined_total;
        lines.push_back(fill("· {} 进来了", {event.name}));
        break;
      case EventKind::Left: {
        const std::string_view name = event.name.empty() ? std::string_view("有人") : event.name;
        if (event.text == "离开了") {
          lines.push_back(fill("· {} 走了", {name}));
        } else {
          lines.push_back(fill("× {}：{}", {name, event.text}));
        }
        break;
      }
      case EventKind::Chat:
        lines.push_back(fill("  {}：{}", {event.name, event.text}));
        break;
    }
  }
}

void print_error(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void autosave(ServerApp& app) {
  const std::uint64_t period = app.config.autosave;
  if (period == 0 || app.room.loop_tick_counter % period != 0 || !app.config.save) return;
  if (BackgroundSaver* saver = app.room.saver; saver != nullptr) {
    // The loop only takes the image; the disk is the saver thread's business. A save that
    // takes longer than the autosave period makes the next one wait for the one after.
    std::optional<SaveImage> image = make_save_image(app);
    if (image && !saver->start(std::move(*image)) && saver->note_skip()) {
      print_error("· 上一次自动存盘还没写完，这一次跳过了");
    }
    return;
  }
  // The operator must learn that saving fails (a full disk, say), or the next crash
  // silently loses everything since the last good save.
  if (const auto saved = save_world(app); !saved) print_error(saved.error());
}

}  // namespace

fs::path rotated_log_name(const fs::path& log_path, std::string_view date) {
  const fs::path directory = log_path.parent_path();
  const std::string stem = log_path.has_filename() ? log_path.stem().string() : std::string("server");
  const std::string date_text(date);
  fs::path candidate = directory / fill("{}-{}.log", {stem, date_text});
  for (std::uint64_t n = 2; path_exists(candidate); ++n) {
    candidate = directory / fill("{}-{}-{}.log", {stem, date_text, to_text(n)});
  }
  return candidate;
}

std::vector<std::string> tick_duties(ServerApp& app, const WallClock& wall_clock) {
  std::vector<std::string> lines;
  write_admin_records(app.room, wall_clock, lines);
  report_released_bans(app, lines);
  report_events(app.room, lines);
  autosave(app);
  return lines;
}

void run_tick_duties(ServerApp& app) {
  static const WallClock kSystemClock = utc_now;
  print_lines(tick_duties(app, kSystemClock));
}

void flush_admin_log(ServerApp& app, const WallClock& wall_clock) {
  std::vector<std::string> lines;
  write_admin_records(app.room, wall_clock, lines);
  print_lines(lines);
}

}  // namespace brelk
