#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/udp.h"

namespace brelk {

// The value of environment variable `name` when it is set, valid UTF-8 and not empty.
[[nodiscard]] std::optional<std::string> environment_text(const char* name);

// The IPv4 addresses that name resolution gives for `name`, in the order of the answer,
// each once. Empty when the name does not resolve; IPv6 answers are left out.
[[nodiscard]] std::vector<Ipv4Address> resolve_ipv4(std::string_view name);

// The local address of the interface that leads toward other networks, learned by connecting
// a UDP socket (which sends nothing) toward a documentation address. nullopt on any failure.
[[nodiscard]] std::optional<Ipv4Address> outbound_address();

// Field `index` (0-based) of a dotted address text read as an unsigned decimal number, or
// `fallback` when the field is missing or not such a number.
[[nodiscard]] std::uint64_t address_field(std::string_view address, std::size_t index,
                                          std::uint64_t fallback);

// Whether `a` ranks before `b`: private LAN addresses (10/8, 172.16/12, 192.168/16) first,
// then other addresses, then link-local 169.254/16, then loopback 127/8.
[[nodiscard]] bool rank_address(std::string_view a, std::string_view b);

// Sorts the texts by rank_address, keeping the order of equal ranks.
void sort_addresses(std::vector<std::string>& addresses);

// The names to resolve for this machine: `computer_name`, then `host_name` unless it equals
// the first one byte for byte. Absent values are skipped.
[[nodiscard]] std::vector<std::string> host_names(const std::optional<std::string>& computer_name,
                                                  const std::optional<std::string>& host_name);

// Where local_addresses looks; tests supply their own.
struct AddressSources {
  std::optional<Ipv4Address> outbound;
  std::vector<std::string> names;
  std::function<std::vector<Ipv4Address>(std::string_view)> resolve;
};

// The addresses of `sources` in the order outbound, names' answers, 127.0.0.1, each once,
// as dotted texts ranked best first. Never empty.
[[nodiscard]] std::vector<std::string> ranked_addresses(const AddressSources& sources);

// The IPv4 addresses under which this machine may be reached, best first, ending with
// "127.0.0.1". Computed anew on every call; every failing lookup is skipped silently.
[[nodiscard]] std::vector<std::string> local_addresses();

}  // namespace brelk
