// What the run loop costs: the real brelk-server binary (beside this program) on a loopback
// port, measured from outside. Cases:
//   staggered  26 clients each moving 20 times a second at its own phase of the tick
//   instep     the same with all 26 moving at the same moment
//   idle       nobody connected: wake-ups per second, CPU and resident memory
//   save       a world with 1 M edited cells autosaving every second: the slowest answer to a
//              Ping sent every 2 ms (about the longest pass), and the time the console's stop
//              takes to answer, which saves synchronously first
//   staggered-drained, instep-drained
//              the same loads with clients 1..25 read by one thread that drains every socket
//              every 5 ms without blocking, as a remote client's machine would: over loopback
//              the kernel charges the receiving side of every send (delivery into the client's
//              socket and waking the thread blocked on it) to the sending server, about 30 us
//              a send on this virtual machine when the reader sleeps in recv; with drained
//              readers nobody waits on those sockets, so the figure is the server's own work
//              plus the loopback delivery
// Client 0 also pings every 20 ms in the moving cases, read by its own blocking thread. The loop thread's CPU comes from
// /proc/<pid>/task/<pid>/schedstat (nanoseconds), the whole process's from /proc/<pid>/stat
// (clock ticks), wake-ups from the context switches of every thread. With --strace the
// moving cases run under `strace -c -f -p` for the system call counts (their CPU figures are
// then meaningless, and are not printed); `perf stat -e 'syscalls:sys_enter_*' -p` on the
// server gives the same counts without slowing it.
// Usage: loop_bench [--seconds N] [--strace]
//                   [staggered|instep|staggered-drained|instep-drained|idle|save ...]

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/net.h"
#include "engine/server.h"
#include "platform/tcp.h"

namespace {

namespace fs = std::filesystem;
using namespace brelk;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::microseconds;

constexpr int kClients = 26;
constexpr milliseconds kTick{50};

fs::path binary_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "brelk-server"; }

std::uint16_t free_port() {
  auto listener = TcpListener::bind(0, ListenOn::Loopback);
  if (!listener) std::abort();
  return listener->local_port();
}

// The real server in its own directory, standard output read line by line.
class Server {
 public:
  Server(const fs::path& directory, const std::vector<std::string>& extra) : port_(free_port()) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::close(in[1]);
      ::close(out[0]);
      if (::chdir(directory.c_str()) != 0) ::_exit(127);
      ::unsetenv("HOSTNAME");
      ::unsetenv("COMPUTERNAME");
      const std::string binary = binary_path().string();
      const std::string port = std::to_string(port_);
      std::vector<std::string> args = {binary, "--no-discovery", "--port", port};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] {
      char buffer[4096];
      while (true) {
        const ssize_t got = ::read(stdout_, buffer, sizeof buffer);
        if (got <= 0) return;
        const std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(got));
      }
    });
    // Listening once a connection succeeds.
    for (int i = 0; i < 6000; ++i) {
      if (auto socket = TcpSocket::connect("127.0.0.1", port_)) return;
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::abort();
  }
  ~Server() {
    send_line("stop");
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(stdin_);
    reader_.join();
    ::close(stdout_);
  }

  void send_line(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(stdin_, text.data(), text.size());
  }
  // Waits until standard output holds `needle` after `from`; the offset after it.
  std::size_t wait_for(const std::string& needle, std::size_t from = 0) {
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (true) {
      if (Clock::now() > give_up) {
        const std::lock_guard lock(mutex_);
        std::fprintf(stderr, "no \"%s\" in:\n%s\n", needle.c_str(), text_.c_str());
        std::abort();
      }
      {
        const std::lock_guard lock(mutex_);
        const std::size_t at = text_.find(needle, from);
        if (at != std::string::npos) return at + needle.size();
      }
      std::this_thread::sleep_for(microseconds(200));
    }
  }
  std::size_t output_size() {
    const std::lock_guard lock(mutex_);
    return text_.size();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

// Figures read from /proc for the server process.
struct Usage {
  double loop_cpu_ms = 0;     // the main (loop) thread
  double process_cpu_ms = 0;  // every thread, 10 ms resolution
  std::uint64_t switches = 0; // voluntary + involuntary context switches of every thread
};

std::string read_whole(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Usage usage_of(pid_t pid) {
  Usage usage;
  const fs::path proc = "/proc/" + std::to_string(pid);
  usage.loop_cpu_ms = std::stod(read_whole(proc / "task" / std::to_string(pid) / "schedstat")) / 1e6;
  const std::string stat = read_whole(proc / "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  usage.process_cpu_ms = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& task : fs::directory_iterator(proc / "task")) {
    std::istringstream status(read_whole(task.path() / "status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        usage.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return usage;
}

std::uint64_t rss_kib(pid_t pid) {
  std::istringstream status(read_whole("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// One joined protocol client over a blocking socket.
struct Client {
  TcpSocket socket;
  RecvBuffer buffer;
  msg::Welcome welcome;

  void send(const Bytes& bytes) {
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
      const IoResult result = socket.write(rest);
      if (result.status == IoStatus::Interrupted) continue;
      if (result.status != IoStatus::Done) std::abort();
      rest = rest.subspan(result.bytes);
    }
  }

  void join(std::uint16_t port, const std::string& name) {
    auto connected = TcpSocket::connect("127.0.0.1", port);
    if (!connected) std::abort();
    socket = std::move(*connected);
    Bytes bytes{'Q', 'V', static_cast<std::uint8_t>(kProtocolVersion), 0};
    append_frame(bytes, msg::Hello{.name = name, .password = ""}, kProtocolVersion);
    send(bytes);
    std::array<std::uint8_t, 65536> chunk{};
    while (true) {
      auto decoded = decode_frame(buffer);
      if (!decoded) std::abort();
      if (decoded->has_value()) {
        if (auto* w = std::get_if<msg::Welcome>(&**decoded)) {
          welcome = *w;
          return;
        }
        continue;
      }
      const IoResult result = socket.read(chunk);
      if (result.status != IoStatus::Done || result.bytes == 0) std::abort();
      buffer.compact();
      buffer.append(std::span<const std::uint8_t>(chunk.data(), result.bytes));
    }
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// How the clients other than client 0 read what the server sends them.
enum class Readers {
  Woken,    // a thread per client blocked in recv: every send wakes one
  Drained,  // one thread that drains every socket every 5 ms without blocking
};

// Reads every client's bytes; decodes client 0's (on a blocking thread of its own) and
// records each Pong's round trip.
class Receiver {
 public:
  Receiver(std::vector<Client>& clients, std::vector<Clock::time_point>& ping_sent, Readers readers = Readers::Woken)
      : ping_sent_(ping_sent) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      clients[i].socket.set_read_timeout(50);
      if (i == 0 || readers == Readers::Woken) {
        threads_.emplace_back([this, &client = clients[i], i] { run(client, i == 0); });
      }
    }
    if (readers == Readers::Drained && clients.size() > 1) {
      threads_.emplace_back([this, &clients] { drain(std::span<Client>(clients).subspan(1)); });
    }
  }
  ~Receiver() {
    done_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  std::vector<double> round_trips_ms() {
    const std::lock_guard lock(mutex_);
    return round_trips_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    round_trips_.clear();
  }

 private:
  void drain(std::span<Client> clients) {
    std::vector<std::uint8_t> chunk(65536);
    while (!done_) {
      std::this_thread::sleep_for(milliseconds(5));
      for (Client& client : clients) {
        while (::recv(client.socket.descriptor(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
        }
      }
    }
  }

  void run(Client& client, bool decode) {
    std::vector<std::uint8_t> chunk(65536);
    while (!done_) {
      const IoResult result = client.socket.read(chunk);
      if (result.status != IoStatus::Done || result.bytes == 0 || !decode) continue;
      const auto now = Clock::now();
      client.buffer.compact();
      client.buffer.append(std::span<const std::uint8_t>(chunk.data(), result.bytes));
      while (true) {
        auto decoded = decode_frame(client.buffer);
        if (!decoded || !decoded->has_value()) break;
        if (auto* pong = std::get_if<msg::Pong>(&**decoded); pong && pong->seq < ping_sent_.size()) {
          const std::lock_guard lock(mutex_);
          round_trips_.push_back(std::chrono::duration<double, std::milli>(now - ping_sent_[pong->seq]).count());
        }
      }
    }
  }

  std::vector<Clock::time_point>& ping_sent_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<double> round_trips_;
  std::vector<std::thread> threads_;
};

struct Moving {
  double loop_cpu_per_tick_ms = 0;
  double process_cpu_per_tick_ms = 0;
  double switches_per_tick = 0;
  double pong_p50 = 0;
  double pong_p99 = 0;
  double pong_max = 0;
};

Moving run_moving(bool in_step, Readers readers, int seconds, bool with_strace, const std::string& label) {
  fs::path directory = fs::temp_directory_path() / ("loop_bench_" + std::to_string(::getpid()));
  fs::create_directories(directory);
  Moving figures;
  {
    Server server(directory, {"--no-save"});
    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) clients[static_cast<std::size_t>(i)].join(server.port(), "b" + std::to_string(i));
    const std::size_t pings = static_cast<std::size_t>(seconds + 4) * 50 + 100;
    std::vector<Clock::time_point> ping_sent(pings);
    Receiver receiver(clients, ping_sent, readers);
    std::this_thread::sleep_for(milliseconds(500));  // chunk streaming settles

    // Every event of the schedule: client i moves at k*50 ms + phase(i); client 0 pings
    // every 20 ms.
    const auto start = Clock::now() + milliseconds(20);
    const auto warmup = milliseconds(1000);
    const auto measure_end = start + warmup + std::chrono::seconds(seconds);
    std::uint64_t next_ping = 0;
    auto next_ping_at = start;
    std::vector<Clock::time_point> next_move(kClients);
    for (int i = 0; i < kClients; ++i) {
      next_move[static_cast<std::size_t>(i)] =
          start + (in_step ? microseconds(0) : microseconds(50000 * i / kClients));
    }
    std::vector<std::uint64_t> step(kClients, 0);
    Usage before{};
    bool measuring = false;
    pid_t strace = -1;
    Bytes frame;
    while (true) {
      auto now = Clock::now();
      if (!measuring && now >= start + warmup) {
        receiver.clear();
        if (with_strace) {
          strace = ::fork();
          if (strace == 0) {
            const std::string out = (directory / "strace.txt").string();
            const std::string pid = std::to_string(server.pid());
            ::execlp("strace", "strace", "-c", "-f", "-o", out.c_str(), "-p", pid.c_str(), nullptr);
            ::_exit(127);
          }
          std::this_thread::sleep_for(milliseconds(300));
        }
        before = usage_of(server.pid());
        measuring = true;
      }
      if (now >= measure_end) break;
      auto soonest = next_ping_at;
      for (const auto& at : next_move) soonest = std::min(soonest, at);
      if (soonest > now) {
        std::this_thread::sleep_until(soonest);
        now = Clock::now();
      }
      if (next_ping_at <= now && next_ping < pings) {
        frame.clear();
        append_frame(frame, msg::Ping{.seq = next_ping}, kProtocolVersion);
        ping_sent[next_ping] = Clock::now();
        clients[0].send(frame);
        ++next_ping;
        next_ping_at += milliseconds(20);
      }
      for (int i = 0; i < kClients; ++i) {
        auto& at = next_move[static_cast<std::size_t>(i)];
        if (at > now) continue;
        Client& client = clients[static_cast<std::size_t>(i)];
        const std::uint64_t k = step[static_cast<std::size_t>(i)]++;
        msg::MoveEntity move;
        move.id = client.welcome.id;
        move.pos = client.welcome.spawn;
        move.pos.x += (k % 2 == 0) ? 0.25F : -0.25F;
        move.pos.y += 0.5F;
        move.yaw = static_cast<float>(k % 10) * 0.1F;
        frame.clear();
        append_frame(frame, move, kProtocolVersion);
        client.send(frame);
        at += kTick;
      }
    }
    const Usage after = usage_of(server.pid());
    if (strace > 0) {
      ::kill(strace, SIGINT);
      ::waitpid(strace, nullptr, 0);
    }
    const double ticks = seconds * 20.0;
    figures.loop_cpu_per_tick_ms = (after.loop_cpu_ms - before.loop_cpu_ms) / ticks;
    figures.process_cpu_per_tick_ms = (after.process_cpu_ms - before.process_cpu_ms) / ticks;
    figures.switches_per_tick = static_cast<double>(after.switches - before.switches) / ticks;
    const std::vector<double> trips = receiver.round_trips_ms();
    figures.pong_p50 = percentile(trips, 0.50);
    figures.pong_p99 = percentile(trips, 0.99);
    figures.pong_max = trips.empty() ? 0 : *std::max_element(trips.begin(), trips.end());
    if (with_strace) {
      std::cout << "--- strace -c of " << label << " over " << seconds << " s (" << ticks << " ticks)\n"
                << read_whole(directory / "strace.txt");
    }
  }
  fs::remove_all(directory);
  return figures;
}

void report_moving(const std::string& label, const Moving& m, bool with_strace) {
  if (with_strace) return;
  std::printf("%-17s loop CPU/tick %.3f ms  process CPU/tick %.3f ms  switches/tick %.1f  "
              "Pong p50 %.2f ms  p99 %.2f ms  max %.2f ms\n",
              label.c_str(), m.loop_cpu_per_tick_ms, m.process_cpu_per_tick_ms, m.switches_per_tick, m.pong_p50,
              m.pong_p99, m.pong_max);
}

void run_idle(int seconds) {
  fs::path directory = fs::temp_directory_path() / ("loop_bench_idle_" + std::to_string(::getpid()));
  fs::create_directories(directory);
  {
    Server server(directory, {"--no-save"});
    std::this_thread::sleep_for(milliseconds(1000));
    const std::uint64_t rss = rss_kib(server.pid());
    const Usage before = usage_of(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage after = usage_of(server.pid());
    std::printf("idle              wake-ups/s %.1f  loop CPU over %d s %.2f ms  process CPU %.0f ms  RSS %.1f MB\n",
                static_cast<double>(after.switches - before.switches) / seconds, seconds,
                after.loop_cpu_ms - before.loop_cpu_ms, after.process_cpu_ms - before.process_cpu_ms,
                static_cast<double>(rss) / 1024.0);
  }
  fs::remove_all(directory);
}

// A save file with about a million edited cells: 62 columns with every other cell of the
// lower half edited (16384 cells each).
void write_big_world(const fs::path& path) {
  SaveContents contents;
  contents.name = "bench";
  contents.seed = 12345;
  contents.spawn = Vec3{8.5F, 80.0F, 8.5F};
  for (std::int32_t c = 0; c < 62; ++c) {
    SavedChunk chunk;
    chunk.cx = c % 8 - 4;
    chunk.cz = c / 8 - 4;
    for (std::uint32_t index = 0; index < 32768; index += 2) {
      chunk.cells.push_back(CellEdit{static_cast<std::uint16_t>(index), 1, 0});
    }
    contents.edits.push_back(std::move(chunk));
  }
  std::sort(contents.edits.begin(), contents.edits.end(), [](const SavedChunk& a, const SavedChunk& b) {
    return a.cx != b.cx ? a.cx < b.cx : a.cz < b.cz;
  });
  const auto bytes = encode_save(contents);
  if (!bytes) std::abort();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

void run_save(int seconds) {
  fs::path directory = fs::temp_directory_path() / ("loop_bench_save_" + std::to_string(::getpid()));
  fs::create_directories(directory);
  write_big_world(directory / "world.qvsv");
  {
    std::ofstream config(directory / "server.cfg");
    config << "save=world.qvsv\nautosave=20\n";
  }
  {
    Server server(directory, {});
    std::vector<Client> clients(1);
    clients[0].join(server.port(), "saver");
    const std::size_t pings = static_cast<std::size_t>(seconds) * 500 + 1000;
    std::vector<Clock::time_point> ping_sent(pings);
    Receiver receiver(clients, ping_sent);
    std::this_thread::sleep_for(milliseconds(1500));
    receiver.clear();
    Bytes frame;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (std::uint64_t seq = 0; seq < pings && Clock::now() < end; ++seq) {
      frame.clear();
      append_frame(frame, msg::Ping{.seq = seq}, kProtocolVersion);
      ping_sent[seq] = Clock::now();
      clients[0].send(frame);
      std::this_thread::sleep_for(milliseconds(2));
    }
    std::this_thread::sleep_for(milliseconds(300));
    const std::vector<double> trips = receiver.round_trips_ms();
    const double worst = trips.empty() ? 0 : *std::max_element(trips.begin(), trips.end());

    // The console's stop saves synchronously before it answers.
    const std::size_t from = server.output_size();
    const auto asked = Clock::now();
    server.send_line("stop");
    server.wait_for("已存盘", from);
    const double sync_save = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    std::printf("save              1 M cells (%.1f MB file): longest Ping stall during %d s of autosaves %.1f ms "
                "(p99 %.2f ms); synchronous save %.1f ms\n",
                static_cast<double>(fs::file_size(directory / "world.qvsv")) / 1e6, seconds, worst,
                percentile(trips, 0.99), sync_save);
  }
  fs::remove_all(directory);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  bool with_strace = false;
  std::vector<std::string> cases;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--strace") {
      with_strace = true;
    } else {
      cases.push_back(arg);
    }
  }
  if (cases.empty()) cases = {"staggered", "instep", "staggered-drained", "instep-drained", "idle", "save"};
  ::signal(SIGPIPE, SIG_IGN);
  for (const std::string& name : cases) {
    if (name == "staggered" || name == "instep" || name == "staggered-drained" || name == "instep-drained") {
      const bool in_step = name.starts_with("instep");
      const Readers readers = name.ends_with("-drained") ? Readers::Drained : Readers::Woken;
      report_moving(name, run_moving(in_step, readers, seconds, with_strace, name), with_strace);
    } else if (name == "idle") {
      run_idle(seconds);
    } else if (name == "save") {
      run_save(seconds);
    }
    std::fflush(stdout);
  }
  return 0;
}
