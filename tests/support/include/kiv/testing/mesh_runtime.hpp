// For tests that run the mesh endpoint: an Asio runtime with two threads for
// raw endpoints in a private runtime folder (the machine-local endpoint
// directory holds only the test's endpoints), node identities and in-memory
// subnet secrets.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/trust/seed_grading.hpp"
#include "kiv/net/endpoint_asio.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::mesh_testing {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

inline proto::NodeIdentity identity_of(std::uint8_t seed) {
  proto::NodeIdentity::Secret secret{};
  secret.fill(seed);
  return proto::NodeIdentity::from_secret(secret);
}

inline crypto::Bytes seed_of(std::uint8_t fill) { return crypto::Bytes(20, fill); }

inline trust::SubnetSecret secret(std::string name, std::uint8_t fill, std::uint64_t epoch = 1) {
  return trust::SubnetSecret{std::move(name), seed_of(fill), epoch, std::nullopt};
}

// Secrets the test can change while a host runs.
class FixedSecrets final : public trust::SubnetSecretSource {
 public:
  explicit FixedSecrets(std::vector<trust::SubnetSecret> secrets) : secrets_(std::move(secrets)) {}
  std::vector<trust::SubnetSecret> secrets() override {
    std::lock_guard guard(lock_);
    return secrets_;
  }

 private:
  std::mutex lock_;
  std::vector<trust::SubnetSecret> secrets_;
};

inline std::shared_ptr<FixedSecrets> holding(std::vector<trust::SubnetSecret> secrets) {
  return std::make_shared<FixedSecrets>(std::move(secrets));
}

// Polls `done` until it holds, for at most `limit` (a loaded machine may be slow).
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class MeshRuntimeTest : public ::testing::Test {
 protected:
  MeshRuntimeTest() : work_(ctx_.get_executor()) {
    env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~MeshRuntimeTest() override {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // A raw endpoint on this fixture's runtime, with the mesh ALPN.
  net::Endpoint raw_endpoint(std::uint8_t key) {
    net::BindOptions o;
    o.secret = identity_of(key).secret_bytes();
    o.alpns = {std::string(net::kMeshAlpn)};
    o.relay = net::MeshRelay{net::MeshRelayKind::Disabled, {}};
    o.skip_local_discovery = true;
    o.bind = net::MeshBind::loopback();
    auto e = net::bind_endpoint(ctx_, std::move(o));
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    return e ? *e : net::Endpoint{};
  }

  template <class T>
  T run(awaitable<T> a, std::chrono::milliseconds limit = 60s) {
    // A strand: the coroutines a test races with `||` and `&&` must not run
    // at once on the two threads (Asio's cancellation is not thread-safe).
    auto fut = asio::co_spawn(asio::make_strand(ctx_), std::move(a), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return fut.get();
  }

  // First: the runtime folder must be in place before any endpoint binds.
  kiv::testing::TempDir runtime_{"kiv-rt"};
  kiv::testing::ScopedEnv env_;
  asio::io_context ctx_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace kiv::mesh_testing
