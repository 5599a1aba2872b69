// The machine-local directory of endpoints: how endpoints of this user on
// this machine find each other by id alone, at once and without the network.
//
// Every bound endpoint writes one small file into the folder "endpoints" of
// the private runtime folder: its id, the addresses at which this machine
// reaches it (loopback first), and the process that holds it (id, start time
// and network namespace). The file is written whole (a reader never sees a
// torn one) and removed when the endpoint closes. A lookup reads the files of
// one id and keeps the addresses of entries whose process still runs (the
// start time tells a reused process id apart) in this network namespace
// (another namespace's loopback is not ours); entries of processes that are
// gone are ignored, and removed by the next endpoint that publishes.
//
// Everything here is best effort: a folder that cannot be made or read
// gives no entries, never an error to the endpoint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "kiv/net/endpoint.hpp"
#include "kiv/platform/socket_address.hpp"

namespace kiv::net::detail {

// Largest entry file read.
inline constexpr std::size_t kMaxLocalEntryBytes = 64 * 1024;

// The folder of entries inside the private runtime folder (made on demand).
std::optional<std::filesystem::path> local_directory();

// One published entry; removes its file when it goes.
class LocalEntry {
 public:
  LocalEntry() = default;
  LocalEntry(LocalEntry&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  LocalEntry& operator=(LocalEntry&& other) noexcept;
  LocalEntry(const LocalEntry&) = delete;
  LocalEntry& operator=(const LocalEntry&) = delete;
  ~LocalEntry() { remove(); }

  // Writes the entry of `id` with `addrs`; sweeps the entries of processes
  // that are gone first. Nothing when the file cannot be written.
  static std::optional<LocalEntry> publish(const PublicKey& id,
                                           const std::vector<platform::SocketAddress>& addrs);

  const std::filesystem::path& path() const { return path_; }
  void remove();

 private:
  std::filesystem::path path_;
};

// The addresses that live entries of `id` publish, in entry order, each once.
std::vector<platform::SocketAddress> local_lookup(const PublicKey& id);

}  // namespace kiv::net::detail
