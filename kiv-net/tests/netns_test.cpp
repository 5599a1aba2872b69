// Local discovery between machines, played by network namespaces that the
// test makes, joined to one link (a bridge in a namespace of its own, a veth
// pair per machine): nothing here touches a real network. The peers are
// kiv-mesh-peer processes started in the namespaces with local discovery on,
// some of them hostile neighbours. Skipped, with the reason, where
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

// `hosts` namespaces on one link, host i at 10.250.0.(i+1)/24 on the
// interface `veth(i)`; everything is removed again when the object goes.
class NamespaceLink {
 public:
  explicit NamespaceLink(std::size_t hosts) : tag_(std::to_string(::getpid())), hosts_(hosts) {}
  NamespaceLink(const NamespaceLink&) = delete;
  NamespaceLink& operator=(const NamespaceLink&) = delete;
  ~NamespaceLink() {
    for (auto& ns : made_) (void)run_cmd({"ip", "netns", "del", ns});
  }

  std::string ns(std::size_t i) const { return "kiv-mesh-" + tag_ + "-" + std::to_string(i); }
  std::string addr(std::size_t i) const { return "10.250.0." + std::to_string(i + 1); }
  std::string veth(std::size_t i) const { return "kvm" + tag_ + "h" + std::to_string(i); }

  std::expected<void, std::string> make() {
    const std::string link = "kiv-mesh-" + tag_ + "-link";
    const std::string bridge = "kvm" + tag_ + "br";
    std::vector<std::string> spaces{link};
    for (std::size_t i = 0; i < hosts_; ++i) spaces.push_back(ns(i));
    for (auto& n : spaces) {
      if (auto r = run_cmd({"ip", "netns", "add", n}); !r) return std::unexpected(r.error());
      made_.push_back(n);
    }
    std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", link, "link", "add", bridge, "type", "bridge", "mcast_snooping", "0"},
        {"ip", "-n", link, "link", "set", bridge, "up"},
    };
    for (std::size_t i = 0; i < hosts_; ++i) {
      auto port = "kvm" + tag_ + "p" + std::to_string(i);
      steps.push_back({"ip", "link", "add", veth(i), "netns", ns(i), "type", "veth", "peer", "name", port, "netns", link});
      steps.push_back({"ip", "-n", link, "link", "set", port, "master", bridge});
      steps.push_back({"ip", "-n", link, "link", "set", port, "up"});
      steps.push_back({"ip", "-n", ns(i), "addr", "add", addr(i) + "/24", "dev", veth(i)});
      steps.push_back({"ip", "-n", ns(i), "link", "set", "lo", "up"});
      steps.push_back({"ip", "-n", ns(i), "link", "set", veth(i), "up"});
    }
    for (auto& s : steps)
      if (auto r = run_cmd(s); !r) return std::unexpected(r.error());
    return {};
  }

 private:
  std::string tag_;
  std::size_t hosts_;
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

  std::uint32_t pid() const { return child_ ? child_->pid() : 0; }

  void write_line(const std::string& line) {
    if (child_) (void)child_->write_stdin(line + "\n");
  }

  // The next line it prints, or "" when none comes in time.
  std::string next_line(std::chrono::seconds limit = 30s) {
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

// The namespaces of a test, or why the test cannot have them.
std::optional<std::string> cannot_make(NamespaceLink& link) {
  if (::geteuid() != 0) return "making network namespaces needs root";
  if (auto made = link.make(); !made) return "cannot make network namespaces here: " + made.error();
  return std::nullopt;
}

TEST(MeshNamespaces, PeerFoundByMulticastSeenByDigAndForgedAnswerRefused) {
  NamespaceLink link(2);
  if (auto why = cannot_make(link)) GTEST_SKIP() << *why;
  kiv::testing::TempDir run_a("kiv-mesh-a"), run_b("kiv-mesh-b");

  Peer server(link.ns(0), run_a.path(), {"serve", random_hex32()});
  auto ready = words(server.next_line());
  ASSERT_EQ(ready.size(), 4u) << "server did not start";
  ASSERT_EQ(ready[0], "ready");
  const auto id = ready[1];
  const auto addr_json = ready[3];
  // What it publishes for other machines: its link address, no loopback.
  EXPECT_NE(addr_json.find(link.addr(0) + ":"), std::string::npos) << addr_json;
  EXPECT_EQ(addr_json.find("127.0.0.1"), std::string::npos) << addr_json;

  // Found by its id alone, from the other namespace.
  auto dialled = run_cmd({"ip", "netns", "exec", link.ns(1), KIV_MESH_PEER, "dial", id}, peer_env(run_b.path()));
  ASSERT_TRUE(dialled.has_value()) << dialled.error();
  auto got = words(*dialled);
  ASSERT_GE(got.size(), 3u) << *dialled;
  EXPECT_EQ(got[0], "ok");
  EXPECT_EQ(got[1], id);
  EXPECT_NE(got[2].find(link.addr(0) + ":"), std::string::npos) << got[2];

  // dig, from the other namespace, reads the announcement from the
  // responder (a direct query to its port: dig's multicast query cannot
  // receive an answer, as dig only listens to the address it asked).
  auto dig = run_cmd({"ip", "netns", "exec", link.ns(1), "dig", "-p", "5353", "@" + link.addr(0),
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
        "IN A " + link.addr(0),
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
  Peer forger(link.ns(0), run_a.path(), {"forge", forged_id, addr_json});
  ASSERT_EQ(forger.next_line(), "ready");
  auto refused = run_cmd({"ip", "netns", "exec", link.ns(1), KIV_MESH_PEER, "dial", forged_id}, peer_env(run_b.path()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("fail connect failed: "), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("is not the dialled id"), std::string::npos) << refused.error();
}

// V serves on the link; D dials it by its id alone while a hostile
// neighbour H answers for V's id with addresses where nobody listens (filling
// D's cache before the dial), or floods the group with queries: each time
// D's dial reaches V.
TEST(MeshNamespaces, ADialByIdReachesItsPeerWhateverANeighbourAnswersOrFloods) {
  NamespaceLink link(3);
  if (auto why = cannot_make(link)) GTEST_SKIP() << *why;
  const auto v_ns = link.ns(0), d_ns = link.ns(1), h_ns = link.ns(2);
  kiv::testing::TempDir run_v("kiv-mesh-v"), run_d("kiv-mesh-d"), run_h("kiv-mesh-h");
  Peer v(v_ns, run_v.path(), {"serve", random_hex32()});
  auto ready = words(v.next_line());
  ASSERT_EQ(ready.size(), 4u) << "V did not start";
  const auto v_id = ready[1];

  // `n` addresses on the link where nobody listens.
  auto dead = [&](int n) {
    auto a = *endpoint_addr_from_hex(v_id);
    for (int k = 0; k < n; ++k) a.addrs.push_back(IpAddr{"10.250.0." + std::to_string(100 + k) + ":4433"});
    return endpoint_addr_to_json(a).dump();
  };
  struct Case {
    const char* name;
    std::vector<std::string> hostile;  // H's arguments
  };
  const Case cases[] = {
      {"16 forged addresses", {"forge", v_id, dead(16)}},
      {"100 forged addresses", {"forge", v_id, dead(100)}},
      {"a flood of 4,600 datagrams a second", {"flood", "4600"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh D each time: nothing it learned before helps it.
    Peer d(d_ns, run_d.path(), {"dial-lines"});
    ASSERT_EQ(d.next_line(), "ready");
    Peer h(h_ns, run_h.path(), c.hostile);
    ASSERT_EQ(h.next_line(), "ready");
    d.write_line(v_id);
    auto line = d.next_line();
    auto got = words(line);
    ASSERT_GE(got.size(), 3u) << line;
    EXPECT_EQ(got[0] + " " + got[1], "ok " + v_id) << line;
    EXPECT_NE(got[2].find(link.addr(0) + ":"), std::string::npos) << line;
  }
}

// An endpoint bound to loopback alone, with local discovery on, on a host
// that also has a link: none of its sockets reads from outside loopback and
// it joins the discovery group on loopback only.
TEST(MeshNamespaces, AnEndpointKeptToLoopbackHasNoSocketOutsideLoopback) {
  NamespaceLink link(1);
  if (auto why = cannot_make(link)) GTEST_SKIP() << *why;
  kiv::testing::TempDir run("kiv-mesh-l");
  Peer l(link.ns(0), run.path(), {"serve", random_hex32(), "loopback"});
  ASSERT_EQ(words(l.next_line()).size(), 4u) << "the endpoint did not start";

  // Its discovery has joined the group once loopback shows it.
  auto groups_on = [&](const std::string& dev) {
    auto r = run_cmd({"ip", "-n", link.ns(0), "maddr", "show", "dev", dev});
    return r ? *r : r.error();
  };
  const std::string group = "224.0.0.251";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (groups_on("lo").find(group) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(groups_on("lo").find(group), std::string::npos) << groups_on("lo");
  EXPECT_EQ(groups_on(link.veth(0)).find(group), std::string::npos) << groups_on(link.veth(0));

  auto ss = run_cmd({"ip", "netns", "exec", link.ns(0), "ss", "-uanpH"});
  ASSERT_TRUE(ss.has_value()) << ss.error();
  const auto mine = "pid=" + std::to_string(l.pid()) + ",";
  int sockets = 0, discovery = 0;
  std::istringstream lines(*ss);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(mine) == std::string::npos) continue;
    auto w = words(line);
    ASSERT_GE(w.size(), 4u) << line;
    const auto& local = w[3];
    ++sockets;
    if (local.ends_with("%lo:5353")) ++discovery;
    EXPECT_TRUE(local.starts_with("127.0.0.1:") || local.starts_with("[::1]:") || local.find("%lo:") != std::string::npos)
        << line;
  }
  EXPECT_EQ(sockets, 3) << *ss;  // the endpoint's two and discovery's one
  EXPECT_EQ(discovery, 1) << *ss;
}

}  // namespace
}  // namespace kiv::net
