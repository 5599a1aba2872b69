// Local discovery between two machines, played by two network namespaces
// that the test makes, joined by a veth pair of its own: nothing here
// touches a real network. The peers are kiv-mesh-peer processes started in
// the namespaces with local discovery on. Skipped, with the reason, where
// namespaces cannot be made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <future>
#include <sstream>

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/testing/temp_home.hpp"
#include "mdns.hpp"
#include "net_fixture.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

// Runs a command to its end: its standard output, or why it failed.
std::expected<std::string, std::string> run_cmd(std::vector<std::string> argv,
                                                std::vector<std::pair<std::string, std::string>> env = {},
                                                std::chrono::milliseconds limit = 30s) {
  platform::Command c;
  c.program = argv.front();
  c.args.assign(argv.begin() + 1, argv.end());
  c.env = std::move(env);
  auto r = platform::run(c, std::nullopt, limit);
  if (!r) return std::unexpected(r.error().message);
  if (!r->status.success()) return std::unexpected(r->err + r->out);
  return r->out;
}

// Two namespaces joined by a veth pair, removed again when the object goes.
class NamespacePair {
 public:
  NamespacePair() {
    auto tag = std::to_string(::getpid());
    a = "kiv-mesh-" + tag + "-a";
    b = "kiv-mesh-" + tag + "-b";
    veth_a = "kvm" + tag + "a";
    veth_b = "kvm" + tag + "b";
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;
  ~NamespacePair() {
    for (auto& ns : made_) (void)run_cmd({"ip", "netns", "del", ns});
  }

  std::expected<void, std::string> make() {
    for (auto& ns : {a, b}) {
      if (auto r = run_cmd({"ip", "netns", "add", ns}); !r) return std::unexpected(r.error());
      made_.push_back(ns);
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", veth_a, "netns", a, "type", "veth", "peer", "name", veth_b, "netns", b},
        {"ip", "-n", a, "addr", "add", addr_a + "/24", "dev", veth_a},
        {"ip", "-n", b, "addr", "add", addr_b + "/24", "dev", veth_b},
        {"ip", "-n", a, "link", "set", "lo", "up"},
        {"ip", "-n", b, "link", "set", "lo", "up"},
        {"ip", "-n", a, "link", "set", veth_a, "up"},
        {"ip", "-n", b, "link", "set", veth_b, "up"},
    };
    for (auto& s : steps)
      if (auto r = run_cmd(s); !r) return std::unexpected(r.error());
    return {};
  }

  std::string a, b, veth_a, veth_b;
  const std::string addr_a = "10.250.0.1";
  const std::string addr_b = "10.250.0.2";

 private:
  std::vector<std::string> made_;
};

std::vector<std::pair<std::string, std::string>> peer_env(const std::filesystem::path& runtime) {
  // Each "machine" has its own runtime folder, so only the network can tell
  // one about the other.
  return {{"KIV_LOCAL_DISCOVERY", "on"}, {"XDG_RUNTIME_DIR", runtime.string()}};
}

// A long-running peer in a namespace; killed when the object goes.
class Peer {
 public:
  Peer(const std::string& ns, const std::filesystem::path& runtime, std::vector<std::string> args) {
    platform::Command c;
    c.program = "ip";
    c.args = {"netns", "exec", ns, KIV_MESH_PEER};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = peer_env(runtime);
    c.stdin_mode = platform::Stdio::pipe;
    c.stdout_mode = platform::Stdio::pipe;
    c.stderr_mode = platform::Stdio::inherit;
    auto child = platform::Child::spawn(c);
    if (child) child_.emplace(std::move(*child));
  }

  // The first line it prints, or "" when none comes in time.
  std::string first_line(std::chrono::seconds limit = 30s) {
    if (!child_) return "";
    auto reading = std::async(std::launch::async, [this] {
      std::string line;
      char c;
      while (true) {
        auto n = child_->read_stdout({&c, 1});
        if (!n || *n == 0 || c == '\n') return line;
        line += c;
      }
    });
    if (reading.wait_for(limit) != std::future_status::ready) {
      child_->kill_tree();  // ends the read
      reading.wait();
      return "";
    }
    return reading.get();
  }

 private:
  std::optional<platform::Child> child_;
};

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string random_hex32() {
  std::array<std::uint8_t, 32> s{};
  kiv::crypto::random_bytes(s);
  return kiv::text::to_hex(s);
}

TEST(MeshNamespaces, PeerFoundByMulticastSeenByDigAndForgedAnswerRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
  NamespacePair pair;
  if (auto made = pair.make(); !made) GTEST_SKIP() << "cannot make network namespaces here: " << made.error();
  kiv::testing::TempDir run_a("kiv-mesh-a"), run_b("kiv-mesh-b");

  Peer server(pair.a, run_a.path(), {"serve", random_hex32()});
  auto ready = words(server.first_line());
  ASSERT_EQ(ready.size(), 4u) << "server did not start";
  ASSERT_EQ(ready[0], "ready");
  const auto id = ready[1];
  const auto addr_json = ready[3];
  // What it publishes for other machines: its link address, no loopback.
  EXPECT_NE(addr_json.find(pair.addr_a + ":"), std::string::npos) << addr_json;
  EXPECT_EQ(addr_json.find("127.0.0.1"), std::string::npos) << addr_json;

  // Found by its id alone, from the other namespace.
  auto dialled = run_cmd({"ip", "netns", "exec", pair.b, KIV_MESH_PEER, "dial", id}, peer_env(run_b.path()));
  ASSERT_TRUE(dialled.has_value()) << dialled.error();
  auto got = words(*dialled);
  ASSERT_GE(got.size(), 3u) << *dialled;
  EXPECT_EQ(got[0], "ok");
  EXPECT_EQ(got[1], id);
  EXPECT_NE(got[2].find(pair.addr_a + ":"), std::string::npos) << got[2];

  // dig, from the other namespace, reads the announcement from the
  // responder (a direct query to its port: dig's multicast query cannot
  // receive an answer, as dig only listens to the address it asked).
  auto dig = run_cmd({"ip", "netns", "exec", pair.b, "dig", "-p", "5353", "@" + pair.addr_a,
                      "_kiv-mesh._udp.local", "PTR", "+norecurse", "+time=1", "+tries=3"});
  if (!dig && dig.error().find("No such file") != std::string::npos) {
    ADD_FAILURE() << "dig is not installed (package bind9-dnsutils)";
  } else {
    ASSERT_TRUE(dig.has_value()) << dig.error();
    auto key = endpoint_addr_from_hex(id);
    ASSERT_TRUE(key.has_value());
    auto label = detail::mdns::instance_label(key->id);
    auto out = testing::squeeze_blanks(*dig);
    const std::string expected[] = {
        "IN PTR " + label + "._kiv-mesh._udp.local.",
        "IN TXT \"id=" + id + "\"",
        "IN A " + pair.addr_a,
    };
    for (auto& e : expected) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
    EXPECT_EQ(out.find("127.0.0.1"), std::string::npos) << out;
  }

  // Someone in the first namespace answers for another id with the
  // server's address: the dial reaches the server, which cannot prove that
  // id, and ends refused.
  auto forged_id = key_hex(kiv::crypto::ed25519_public_key([] {
    SecretKey s{};
    kiv::crypto::random_bytes(s);
    return s;
  }()));
  Peer forger(pair.a, run_a.path(), {"forge", forged_id, addr_json});
  ASSERT_EQ(forger.first_line(), "ready");
  auto refused = run_cmd({"ip", "netns", "exec", pair.b, KIV_MESH_PEER, "dial", forged_id}, peer_env(run_b.path()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("fail connect failed: "), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("is not the dialled id"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace kiv::net
