// The whole road of a request over loopback: 26 clients pipelining Ping through read ->
// decode -> dispatch -> flush, and the join latency from connect to Welcome. The server runs
// in this process on its own thread, with its console output sent to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "engine/net.h"
#include "engine/server.h"
#include "engine/serverapp.h"
#include "platform/tcp.h"

namespace {

using namespace brelk;

// A running server on 127.0.0.1 (any free port) for the length of one benchmark.
class LoopbackServer {
 public:
  LoopbackServer() {
    ServerConfig config = default_config();
    config.discovery = false;
    config.save.reset();
    auto app = open_or_create_world(config);
    if (!app) std::abort();
    app_ = std::make_unique<ServerApp>(std::move(*app));
    auto listener = TcpListener::bind(0, ListenOn::Loopback);
    if (!listener) std::abort();
    listener_ = std::move(*listener);
    port_ = listener_.local_port();
    // The server prints a line per connection; keep it out of the figures.
    std::cout.flush();
    std::fflush(stdout);
    saved_stdout_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    thread_ = std::thread([this] { run_server(*app_, listener_, channel_.receiver, stop_); });
  }
  ~LoopbackServer() {
    stop_.request();
    thread_.join();
    std::fflush(stdout);
    ::dup2(saved_stdout_, 1);
    ::close(saved_stdout_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<ServerApp> app_;
  TcpListener listener_;
  std::uint16_t port_ = 0;
  ConsoleChannel channel_ = open_console_channel();
  StopFlag stop_;
  int saved_stdout_ = -1;
  std::thread thread_;
};

// A blocking protocol client: the engine's encoder and decoder over a loopback socket.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    auto socket = TcpSocket::connect("127.0.0.1", port);
    if (!socket) std::abort();
    socket_ = std::move(*socket);
  }

  void send(const Bytes& bytes) {
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
      const IoResult result = socket_.write(rest);
      if (result.status == IoStatus::Interrupted) continue;
      if (result.status != IoStatus::Done) std::abort();
      rest = rest.subspan(result.bytes);
    }
  }

  // The next message; aborts when the connection ends or the bytes do not decode.
  Message next() {
    while (true) {
      auto decoded = decode_frame(buffer_);
      if (!decoded) std::abort();
      if (decoded->has_value()) return std::move(**decoded);
      const IoResult result = socket_.read(chunk_);
      if (result.status == IoStatus::Interrupted) continue;
      if (result.status != IoStatus::Done || result.bytes == 0) std::abort();
      buffer_.compact();
      buffer_.append(std::span<const std::uint8_t>(chunk_.data(), result.bytes));
    }
  }

  template <typename T>
  T wait_for() {
    while (true) {
      Message message = next();
      if (T* value = std::get_if<T>(&message)) return *value;
    }
  }

  msg::Welcome join() {
    Bytes bytes{'Q', 'V', static_cast<std::uint8_t>(kProtocolVersion), 0};
    append_frame(bytes, msg::Hello{.name = "bench", .password = ""}, kProtocolVersion);
    send(bytes);
    return wait_for<msg::Welcome>();
  }

 private:
  TcpSocket socket_;
  RecvBuffer buffer_;
  std::array<std::uint8_t, 65536> chunk_{};
};

constexpr int kClients = 26;
constexpr int kPingsPerClient = 2000;
constexpr int kWindow = 32;  // pings in flight per client

// One client's share: keeps kWindow pings in flight until every pong is back, in order.
void ping_client(Client& client, std::uint64_t first_seq) {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  Bytes batch;
  while (received < kPingsPerClient) {
    batch.clear();
    while (sent < kPingsPerClient && sent - received < kWindow) {
      append_frame(batch, msg::Ping{.seq = first_seq + sent}, kProtocolVersion);
      ++sent;
    }
    if (!batch.empty()) client.send(batch);
    const msg::Pong pong = client.wait_for<msg::Pong>();
    if (pong.seq != first_seq + received) std::abort();
    ++received;
  }
}

void BM_PongRoundTrips26Clients(benchmark::State& state) {
  LoopbackServer server;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    (void)clients.back()->join();
  }
  std::uint64_t round = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back(ping_client, std::ref(*clients[static_cast<std::size_t>(i)]),
                           round * kPingsPerClient + 1);
    }
    for (std::thread& thread : threads) thread.join();
    ++round;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kClients * kPingsPerClient);
  state.counters["pongs_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kClients * kPingsPerClient, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PongRoundTrips26Clients)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Connect, preamble and Hello in one write, until Welcome; then Bye frees the seat again.
void BM_JoinLatency(benchmark::State& state) {
  LoopbackServer server;
  for (auto _ : state) {
    Client client(server.port());
    (void)client.join();
    state.PauseTiming();
    Bytes bye;
    append_frame(bye, msg::Bye{}, kProtocolVersion);
    client.send(bye);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JoinLatency)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

}  // namespace
