// The machine-local endpoint directory: entries appear while published,
// go when removed, and entries of processes that are gone (or of another
// network namespace) are not taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kiv/platform/fs.hpp"
#include "localdir.hpp"
#include "net_fixture.hpp"

namespace kiv::net::testing {
namespace {

namespace fs = std::filesystem;
using detail::local_directory;
using detail::local_lookup;
using detail::LocalEntry;
using platform::SocketAddress;

PublicKey key_of(std::uint8_t seed) { return kiv::crypto::ed25519_public_key(secret_of(seed)); }

std::vector<std::string> texts(const std::vector<SocketAddress>& v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.to_string());
  return out;
}

// The fixture's runtime folder is the test's own.
class LocalDirTest : public NetTest {
 protected:
  fs::path dir() { return *local_directory(); }

  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // An entry as an endpoint of another process would write it.
  void write_entry(const std::string& name, const PublicKey& id, std::uint32_t pid, std::uint64_t start,
                   std::uint64_t netns, const std::string& addr = "127.0.0.1:9") {
    std::ofstream(dir() / name) << R"({"id":")" << key_hex(id) << R"(","addrs":[{"Ip":")" << addr
                                << R"("}],"pid":)" << pid << R"(,"start":)" << start << R"(,"netns":)"
                                << netns << "}";
  }
};

TEST_F(LocalDirTest, EntriesAreFoundWhilePublishedAndGoneAfter) {
  auto id = key_of(1);
  auto first = LocalEntry::publish(id, {*SocketAddress::parse("127.0.0.1:5000"), *SocketAddress::parse("10.0.0.1:5000")});
  ASSERT_TRUE(first.has_value());
  auto name = first->path().filename().string();
  EXPECT_TRUE(name.starts_with(key_hex(id) + "-" + std::to_string(platform::current_pid()) + "-")) << name;
  EXPECT_TRUE(name.ends_with(".json")) << name;
  EXPECT_EQ(*platform::file_mode(first->path()), 0600u);
  EXPECT_EQ(*platform::file_mode(dir()), 0700u);
  EXPECT_EQ(texts(local_lookup(id)), (std::vector<std::string>{"127.0.0.1:5000", "10.0.0.1:5000"}));
  EXPECT_TRUE(local_lookup(key_of(2)).empty());

  // A second endpoint with the same id (two meet endpoints of one subnet):
  // both are found, each address once.
  auto second = LocalEntry::publish(id, {*SocketAddress::parse("127.0.0.1:6000"), *SocketAddress::parse("10.0.0.1:5000")});
  ASSERT_TRUE(second.has_value());
  auto both = texts(local_lookup(id));
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"10.0.0.1:5000", "127.0.0.1:5000", "127.0.0.1:6000"}));

  first->remove();
  EXPECT_EQ(texts(local_lookup(id)), (std::vector<std::string>{"127.0.0.1:6000", "10.0.0.1:5000"}));
  {
    auto moved = std::move(*second);
    EXPECT_TRUE(second->path().empty());
  }  // the entry goes with its last owner
  EXPECT_TRUE(local_lookup(id).empty());
  EXPECT_TRUE(files().empty());
}

// Entries whose process is gone (or is another process under a reused id),
// of another network namespace, or that do not read are not taken; the next
// publish removes what dead processes left.
TEST_F(LocalDirTest, StaleAndForeignEntriesAreIgnoredAndDeadOnesSwept) {
  auto gone = dead_process();
  ASSERT_TRUE(gone.has_value());
  auto dead_pid = gone->pid;
  auto dead_start = std::optional<std::uint64_t>(gone->start);

  auto id = key_of(3);
  auto hex = key_hex(id);
  auto me = platform::current_pid();
  auto my_start = *platform::process_start_time(me);
  auto netns = *platform::network_namespace_id();
  auto dead = hex + "-" + std::to_string(dead_pid) + "-1.json";
  auto reused = hex + "-" + std::to_string(me) + "-901.json";
  auto foreign = hex + "-" + std::to_string(me) + "-902.json";
  auto garbled = hex + "-" + std::to_string(me) + "-903.json";
  auto other_id = hex + "-" + std::to_string(me) + "-904.json";
  auto leftover = hex + "-" + std::to_string(dead_pid) + "-2.json.tmp";
  write_entry(dead, id, dead_pid, *dead_start, netns);
  write_entry(reused, id, me, my_start + 1, netns);
  write_entry(foreign, id, me, my_start, netns + 1);
  std::ofstream(dir() / garbled) << "{\"id\":";
  write_entry(other_id, key_of(4), me, my_start, netns);
  std::ofstream(dir() / leftover) << "{";

  EXPECT_TRUE(local_lookup(id).empty());

  // The same entry of a live process in this namespace is taken: the cases
  // above fail for the reason they show.
  write_entry(hex + "-" + std::to_string(me) + "-905.json", id, me, my_start, netns, "127.0.0.1:77");
  EXPECT_EQ(texts(local_lookup(id)), std::vector<std::string>{"127.0.0.1:77"});

  auto fresh = LocalEntry::publish(key_of(5), {*SocketAddress::parse("127.0.0.1:1")});
  ASSERT_TRUE(fresh.has_value());
  auto left = files();
  auto has = [&](const std::string& n) { return std::find(left.begin(), left.end(), n) != left.end(); };
  EXPECT_FALSE(has(dead));
  EXPECT_FALSE(has(reused));
  EXPECT_FALSE(has(leftover));
  EXPECT_TRUE(has(foreign));   // its process lives, elsewhere
  EXPECT_TRUE(has(garbled));   // its process lives
  EXPECT_TRUE(has(other_id));  // its process lives
}

// At the dial: a dead process's entry that names a live endpoint's real
// address is still not taken.
TEST_F(LocalDirTest, DialByIdIgnoresTheEntryOfADeadProcess) {
  detail::TestHooks unlisted;
  unlisted.local_directory = false;
  auto a = bind(1);
  auto b = bind(2, {std::string(kMeshAlpn)}, {}, unlisted);
  auto gone = dead_process();
  ASSERT_TRUE(gone.has_value());
  write_entry(key_hex(b.public_key()) + "-" + std::to_string(gone->pid) + "-1.json", b.public_key(), gone->pid,
              gone->start, *platform::network_namespace_id(), std::get<IpAddr>(b.addr().addrs[0]).addr);
  auto d = run(async_dial(a, EndpointAddr{b.public_key(), {}}, std::string(kMeshAlpn), use_awaitable));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "connect failed: no address found for endpoint " + b.id_hex());
}

}  // namespace
}  // namespace kiv::net::testing
