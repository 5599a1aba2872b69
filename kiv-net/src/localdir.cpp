/*
 * Publishes and looks up endpoint addresses through small JSON files in a private folder of this
 * machine. `publish` sweeps out stale files, writes one named after the endpoint id, process id
 * and a serial, and returns a LocalEntry that owns the file. `local_lookup` picks files by name,
 * reads them and keeps the addresses whose owner still runs in this network namespace. Both sides
 * judge an owner by its process id together with its start time.
 */
#include "localdir.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "kiv/base/json.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/local_socket.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/store/atomic.hpp"

namespace kiv::net::detail {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderName = "endpoints";
constexpr std::string_view kEntrySuffix = ".json";

// Distinguishes the entries of one process: two endpoints may hold one id.
std::atomic<std::uint64_t> g_serial{0};

struct Owner {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  std::uint64_t netns = 0;
};

// Values the platform cannot supply are stored as 0, so an entry can still be written without
// them.
Owner self() {
  Owner o;
  o.pid = platform::current_pid();
  o.start = platform::process_start_time(o.pid).value_or(0);
  o.netns = platform::network_namespace_id().value_or(0);
  return o;
}

// A process whose start time cannot be read counts as gone, since its id may have been reused.
bool process_alive(std::uint32_t pid, std::uint64_t start) {
  if (!platform::pid_alive(pid)) return false;
  auto now = platform::process_start_time(pid);
  return now && *now == start;
}

// "<64 hex>-<pid>-<serial>.json" (or its temporary "….json.tmp"): the pid.
std::optional<std::uint32_t> pid_of_name(std::string_view name) {
  // The shortest name that fits is 64 hex digits, a dash, one digit and a dash, which makes 67
  // characters; the process id starts at index 65.
  if (name.size() < 67 || name[64] != '-') return std::nullopt;
  auto rest = name.substr(65);
  std::uint32_t pid = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc() || p == rest.data() || *p != '-') return std::nullopt;
  return pid;
}

struct Entry {
  EndpointAddr addr;
  Owner owner;
};

// Gives nothing for a file that is too large, unreadable, malformed or lacking an owner field. The
// size is checked first so that an oversized file is never loaded.
std::optional<Entry> read_entry(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMaxLocalEntryBytes) return std::nullopt;
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  auto j = json::parse(*text);
  if (!j) return std::nullopt;
  auto addr = endpoint_addr_from_json(*j);
  if (!addr) return std::nullopt;
  auto f = json::Fields::open(*j, "endpoint entry");
  if (!f) return std::nullopt;
  Entry e{std::move(*addr), {}};
  f->required(e.owner.pid, "pid");
  f->required(e.owner.start, "start");
  f->required(e.owner.netns, "netns");
  // The `required` calls above are not checked one by one; `finish` decides whether the fields
  // were good.
  if (!f->finish(0)) return std::nullopt;
  return e;
}

std::string entry_json(const PublicKey& id, const std::vector<platform::SocketAddress>& addrs,
                       const Owner& owner) {
  EndpointAddr a{id, {}};
  for (auto& s : addrs) a.addrs.push_back(IpAddr{s.to_string()});
  auto j = endpoint_addr_to_json(a);
  j["pid"] = owner.pid;
  j["start"] = owner.start;
  j["netns"] = owner.netns;
  return json::to_compact(j);
}

// Removes what processes that are gone left behind: their entries and the
// temporary files of writes they did not finish.
void sweep(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    // Files whose names do not follow the entry pattern are left alone.
    auto pid = pid_of_name(name);
    if (!pid) continue;
    bool stale = false;
    if (name.ends_with(kEntrySuffix)) {
      auto e = read_entry(it->path());
      // An entry that cannot be read has no usable start time, so the process id in its name
      // decides. The same goes for temporary files below, whose contents may be incomplete.
      stale = e ? !process_alive(e->owner.pid, e->owner.start) : !platform::pid_alive(*pid);
    } else {
      stale = !platform::pid_alive(*pid);
    }
    if (stale) (void)platform::remove_file(it->path());
  }
}

}  // namespace

std::optional<fs::path> local_directory() {
  auto runtime = platform::private_runtime_folder();
  if (!runtime) return std::nullopt;
  auto dir = *runtime / kFolderName;
  // A folder that already exists is the normal case after the first endpoint, so that error counts
  // as success.
  if (auto made = platform::create_dir(dir, store::kPrivateDirMode);
      !made && made.error().kind != platform::FsErrorKind::already_exists)
    return std::nullopt;
  return dir;
}

// The entry held so far loses its file before the new path is taken over. Emptying `other` leaves
// one owner for the file, so its destructor does not delete what was just moved.
LocalEntry& LocalEntry::operator=(LocalEntry&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// Clearing the path makes a second call, or the destructor after an explicit call, do nothing.
void LocalEntry::remove() {
  if (path_.empty()) return;
  (void)platform::remove_file(path_);
  path_.clear();
}

std::optional<LocalEntry> LocalEntry::publish(const PublicKey& id,
                                              const std::vector<platform::SocketAddress>& addrs) {
  auto dir = local_directory();
  if (!dir) return std::nullopt;
  sweep(*dir);
  auto owner = self();
  // The first entry of process 4242 ends in "-4242-1.json", the next in "-4242-2.json".
  auto name = key_hex(id) + "-" + std::to_string(owner.pid) + "-" + std::to_string(++g_serial) +
              std::string(kEntrySuffix);
  // The folder is in memory on most machines and the entry dies with the
  // process anyway: no flush to stable storage.
  store::AtomicWriteOptions quick;
  quick.sync = false;
  auto path = *dir / name;
  if (!store::atomic_write(path, entry_json(id, addrs, owner), quick)) return std::nullopt;
  // The owning object is made only after the write succeeded, so a failed publish has no file to
  // remove later.
  LocalEntry e;
  e.path_ = std::move(path);
  return e;
}

std::vector<platform::SocketAddress> local_lookup(const PublicKey& id) {
  std::vector<platform::SocketAddress> out;
  auto dir = local_directory();
  if (!dir) return out;
  auto prefix = key_hex(id) + "-";
  auto netns = platform::network_namespace_id();
  std::error_code ec;
  for (auto it = fs::directory_iterator(*dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    // Matching on the name avoids opening entries of other ids and skips unfinished temporary
    // files. The id inside the file is still compared below.
    if (!name.starts_with(prefix) || !name.ends_with(kEntrySuffix)) continue;
    auto e = read_entry(it->path());
    if (!e || e->addr.id != id || !process_alive(e->owner.pid, e->owner.start)) continue;
    // When our own namespace id is unknown the filter is off; when it is known, an entry that
    // stored 0 for an unknown one does not match.
    if (netns && e->owner.netns != *netns) continue;
    for (auto& t : e->addr.addrs) {
      auto* ip = std::get_if<IpAddr>(&t);
      if (!ip) continue;
      auto a = platform::SocketAddress::parse(ip->addr);
      // Several endpoints may publish the same address under one id, so duplicates are dropped
      // while the order of first appearance is kept.
      if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
    }
  }
  return out;
}

}  // namespace kiv::net::detail
