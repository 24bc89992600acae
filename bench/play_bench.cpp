// The whole road of a request over loopback: 26 clients pipelining Ping through read ->
// decode -> dispatch -> flush, and the join latency from connect to Welcome. The server runs
// in this process on its own thread, with its console output sent to /dev/null.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/net.h"
#include "loopback.h"

namespace {

using namespace brelk;
using bench::Client;
using bench::LoopbackServer;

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
