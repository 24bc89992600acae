/*
 * Builds the ranked list of IPv4 texts for this machine from a UDP route probe, name resolution
 * and loopback. local_addresses gathers the sources and hands them to ranked_addresses, which
 * merges the answers as 4-byte addresses, turns them into text and sorts them. Ranking works on
 * the texts, so address_field parses the leading fields back out of each one. Failed lookups
 * travel as nullopt or an empty vector and simply add nothing. No state is kept between calls.
 */
#include "platform/host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/parse.h"
#include "base/text.h"

namespace brelk {
namespace {

// A documentation address (TEST-NET-3): connecting toward it picks the default route
// without ever reaching anyone, and no packet is sent by a UDP connect.
constexpr Ipv4Endpoint kRouteProbe{{203, 0, 113, 9}, 53};

// Below this many texts the insertion sort is used; it is stable and cheap for short lists.
constexpr std::size_t kInsertionSortLimit = 21;

int address_rank(std::string_view address) {
  const std::uint64_t first = address_field(address, 0, 0);
  const std::uint64_t second = address_field(address, 1, 1);
  if (first == 10) return 0;
  if (first == 172 && second >= 16 && second <= 31) return 0;
  if (first == 192 && second == 168) return 0;
  if (first == 169 && second == 254) return 2;
  if (first == 127) return 3;
  return 1;
}

// Keeps the first occurrence, so an address found by several sources holds the place of the
// earliest one. The linear search suits the few addresses a host has.
void add_once(std::vector<Ipv4Address>& list, const Ipv4Address& address) {
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

}  // namespace

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copies the value at once, since the pointer from getenv may stop being valid when the
  // environment changes.
  std::string text(value);
  if (text.empty() || !is_utf8(text)) return std::nullopt;
  return text;
}

std::vector<Ipv4Address> resolve_ipv4(std::string_view name) {
  std::vector<Ipv4Address> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address instead of one per socket type
  addrinfo* answer = nullptr;
  // A string_view need not end in a null byte, which getaddrinfo requires.
  const std::string host(name);
  // The numeric service "0" avoids a service name lookup. On failure there is no answer list to
  // free, so the early return leaks nothing.
  if (::getaddrinfo(host.c_str(), "0", &hints, &answer) != 0) return out;
  for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    // Copying into a real sockaddr_in avoids reading the generic sockaddr through a pointer of
    // another type.
    sockaddr_in in{};
    std::memcpy(&in, entry->ai_addr, sizeof in);
    Ipv4Address address;
    // s_addr is already in network order, so its bytes in memory are a, b, c, d and need no swap.
    std::memcpy(address.data(), &in.sin_addr.s_addr, 4);
    add_once(out, address);
  }
  ::freeaddrinfo(answer);
  return out;
}

std::optional<Ipv4Address> outbound_address() {
  // Binding to the any address leaves the source address open, so that the connect below makes the
  // system choose it from the route.
  auto socket = UdpSocket::bind(Ipv4Endpoint{kAnyAddress, 0});
  if (!socket) return std::nullopt;
  if (!socket->connect(kRouteProbe)) return std::nullopt;
  const auto local = socket->local_endpoint();
  if (!local || local->address == kAnyAddress) return std::nullopt;
  return local->address;
}

std::uint64_t address_field(std::string_view address, std::size_t index, std::uint64_t fallback) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t dot = address.find('.', start);
    if (dot == std::string_view::npos) return fallback;
    start = dot + 1;
  }
  const std::size_t end = address.find('.', start);
  // start is at most the length of the text, even after a trailing dot, so substr cannot throw.
  const std::string_view field =
      address.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return parse_u64(field).value_or(fallback);
}

// Strictly less, so equal ranks compare false both ways, as the sorts need.
bool rank_address(std::string_view a, std::string_view b) { return address_rank(a) < address_rank(b); }

void sort_addresses(std::vector<std::string>& addresses) {
  // Both branches are stable, so the length of the list never changes the resulting order.
  if (addresses.size() >= kInsertionSortLimit) {
    std::stable_sort(addresses.begin(), addresses.end(),
                     [](const std::string& a, const std::string& b) { return rank_address(a, b); });
    return;
  }
  for (std::size_t i = 1; i < addresses.size(); ++i) {
    std::size_t j = i;
    // Stops at an equal rank, which keeps ties in their order. Ranks 3, 1, 0 become 1, 3, 0 and
    // then 0, 1, 3.
    while (j > 0 && rank_address(addresses[j], addresses[j - 1])) {
      std::swap(addresses[j], addresses[j - 1]);
      --j;
    }
  }
}

std::vector<std::string> host_names(const std::optional<std::string>& computer_name,
                                    const std::optional<std::string>& host_name) {
  std::vector<std::string> names;
  if (computer_name) names.push_back(*computer_name);
  if (host_name && (!computer_name || *host_name != *computer_name)) names.push_back(*host_name);
  return names;
}

std::vector<std::string> ranked_addresses(const AddressSources& sources) {
  std::vector<Ipv4Address> candidates;
  // Comes first so that the outbound address leads the others of its rank after the stable sort.
  if (sources.outbound) add_once(candidates, *sources.outbound);
  // Calling an empty std::function would throw, so sources without a resolver skip the names.
  if (sources.resolve) {
    for (const std::string& name : sources.names) {
      for (const Ipv4Address& address : sources.resolve(name)) add_once(candidates, address);
    }
  }
  // Added without condition, which is why the result has at least one entry even when the other
  // sources give nothing.
  add_once(candidates, kLoopbackAddress);
  std::vector<std::string> texts;
  texts.reserve(candidates.size());
  for (const Ipv4Address& address : candidates) texts.push_back(address_text(address));
  sort_addresses(texts);
  return texts;
}

std::vector<std::string> local_addresses() {
  AddressSources sources;
  sources.outbound = outbound_address();
  sources.names = host_names(environment_text("COMPUTERNAME"), environment_text("HOSTNAME"));
  sources.resolve = resolve_ipv4;
  return ranked_addresses(sources);
}

}  // namespace brelk
