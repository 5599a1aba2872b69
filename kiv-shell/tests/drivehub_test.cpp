/*
 * Checks a table that holds one frame per owner and shell, first by calling DriveHub directly and
 * then through its socket server. The DriveSocket fixture shares one hub between test and server,
 * so a test can send a request and look into the table, or fill the table and send a request.
 * Writes and clears are one-way, so the tests wait with eventually until the table shows the
 * effect; takes and binds are answered and need no wait. A write over the socket is accepted only
 * after launched() has made the instance and parked its token.
 */
#include "kiv/shell/drivehub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/shell/hubserver.hpp"
#include "kiv/shell/linktoken.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/testing/launch_fixture.hpp"
#include "shell_fixture.hpp"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using namespace kiv::shell::testing;
using kiv::testing::eventually;

// The answer of a request that must reach the hub.
template <class T>
T answered(std::expected<T, platform::IoError> result) {
  // A failed request is recorded here and a default value returned, so the test goes on to its own
  // comparison. The error is read only on failure, because gtest evaluates the streamed part only
  // then.
  EXPECT_TRUE(result) << result.error().message;
  return result ? std::move(*result) : T{};
}

// ---- the table --------------------------------------------------------------------------------

TEST(DriveHub, TheLatestWriteWinsAndATakeHandsItOutOnce) {
  DriveHub hub;
  EXPECT_EQ(hub.take("a1", "s1", "t"), std::nullopt);  // never written: nothing, nothing changes
  EXPECT_FALSE(hub.has_slot("a1", "s1"));
  hub.write("a1", "s1", "t", "frame one");
  // The slot is no queue: this write replaces "frame one", which no take will return.
  hub.write("a1", "s1", "t", "frame two");
  EXPECT_TRUE(hub.has_slot("a1", "s1"));
  EXPECT_EQ(hub.take("a1", "s1", "t"), "frame two");
  EXPECT_FALSE(hub.has_slot("a1", "s1"));
  EXPECT_EQ(hub.take("a1", "s1", "t"), std::nullopt);

  // The key is owner and shell: two owners of one shell id keep their own.
  hub.write("a1", "s1", "ta", "of a1");
  hub.write("a2", "s1", "tb", "of a2");
  // Taking the slot of a2 first shows that a take leaves the slot of the other owner alone.
  EXPECT_EQ(hub.take("a2", "s1", "tb"), "of a2");
  EXPECT_EQ(hub.take("a1", "s1", "ta"), "of a1");

  // Clears drop the slot whatever its token; clearing nothing changes nothing.
  hub.write("a1", "s1", "t", "f");
  hub.clear("a1", "s1");
  EXPECT_FALSE(hub.has_slot("a1", "s1"));
  EXPECT_EQ(hub.take("a1", "s1", "t"), std::nullopt);
  hub.write("a1", "s2", "t", "f");
  hub.clear("a1", "s1");
  EXPECT_TRUE(hub.has_slot("a1", "s2"));
}

TEST(DriveHub, ATakeUnderAnotherTokenDropsOnlyADeadGenerationsFrame) {
  // slot_token is the token the frame was written under, presented the one the take brings, and
  // current the token named as the live one, if there is one.
  struct Case {
    const char* name;
    const char* slot_token;
    const char* presented;
    std::optional<std::string> current;
    bool slot_stays;
  };
  // A take under the wrong token gets nothing in each case; what differs is whether the frame
  // survives. It stays when the slot's token equals the current one: slot "new", presented "old",
  // current "new" keeps it. Slot "old", presented "new", current "new" drops it, and so does a
  // mismatch with no current token named.
  const Case cases[] = {
      // The new generation's poll clears the dead one's frame.
      {"new token, no current named", "old", "new", std::nullopt, false},
      {"new token, new is current", "old", "new", "new", false},
      // A stale process polling with its old token leaves the live frame.
      {"old token, slot is current", "new", "old", "new", true},
      {"stranger's token, slot is current", "new", "guess", "new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriveHub hub;
    hub.write("a1", "s1", c.slot_token, "frame");
    // The view points into the string of the case, which outlives this pass of the loop.
    const std::optional<std::string_view> current =
        c.current ? std::optional<std::string_view>(*c.current) : std::nullopt;
    EXPECT_EQ(hub.take("a1", "s1", c.presented, current), std::nullopt);
    EXPECT_EQ(hub.has_slot("a1", "s1"), c.slot_stays);
    if (c.slot_stays) {
      // A slot that stays must still hand out its frame to the right token, so has_slot alone
      // would not be enough.
      EXPECT_EQ(hub.take("a1", "s1", c.slot_token, current), "frame");
    }
  }
}

TEST(DriveHub, RequestPayloadsKeepTheirFieldOrder) {
  const DriveWriteReq write{"a1", "s1", "t", "<EVENT/>"};
  // The dumped text is compared, not the parsed value, so a change in the order of the fields
  // fails here.
  EXPECT_EQ(write.to_json().dump(), R"({"owner":"a1","shell_id":"s1","token":"t","frame":"<EVENT/>"})");
  EXPECT_EQ(DriveWriteReq::from_json(write.to_json()), write);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((DriveClearReq{"a1", "s1"}.to_json().dump()), R"({"owner":"a1","shell_id":"s1"})");
  // A missing field and a field of the wrong type are both errors; neither is filled with a
  // default.
  EXPECT_FALSE(DriveWriteReq::from_json(json::Json{{"owner", "a1"}, {"shell_id", "s1"}}));
  EXPECT_FALSE(DriveClearReq::from_json(json::Json{{"owner", "a1"}, {"shell_id", 7}}));
}

// ---- over the drive socket --------------------------------------------------------------------

class DriveSocket : public ::testing::Test {
 protected:
  void SetUp() override { serve(kHubReadDeadline); }

  // Starts a server on the fixture's socket, replacing the one that runs. The hub is passed on, so
  // slots survive the change. An ASSERT that fails in here leaves this function only, not the test
  // that called it.
  void serve(std::chrono::milliseconds deadline) {
    // The old server goes first, so that the new one does not bind a name still in use.
    server_.reset();
    auto bound = HubServer::bind(socket_, std::string(kDriveHubBadRequestTag), drive_hub_handler(hub_, zezava_),
                                 deadline);
    ASSERT_TRUE(bound) << bound.error().message;
    server_ = std::move(*bound);
    ASSERT_TRUE(server_->start());
  }

  // An instance a1/s1 launched under `token_`, not yet bound.
  fs::path launched() {
    make_perch(zezava_, "a1");
    const auto folder = make_instance(zezava_, "a1", "s1");
    // Socket requests are judged against this parked token: a write must present it, and a bind
    // finds the instance by it.
    EXPECT_TRUE(park_link_token(folder, token_));
    return folder;
  }

  // A hello, then the raw frame; the daemon's answer (or the end it gave).
  std::expected<ipc::Envelope, platform::IoError> raw(std::string_view kind, json::Json payload) {
    auto connection = ipc::open_client(socket_);
    if (!connection) return std::unexpected(connection.error());
    // A bound on the wait, so a hub that neither answers nor closes fails the test and does not
    // hang it.
    EXPECT_TRUE(connection->set_read_timeout(30s));
    // The envelope is built by hand so that tests can send kinds and payloads which the typed
    // client functions would not produce.
    EXPECT_TRUE(ipc::write_frame(*connection, ipc::Envelope::make(std::string(kind), std::move(payload))));
    return ipc::read_frame(*connection);
  }

  // The order of the members matters. zezava_ is built from the path of home_, and server_ comes
  // last so that it is destroyed before the hub and the home it works on.
  kiv::testing::TempHome home_;
  const fs::path zezava_ = home_.path() / "zezava";
  const std::string socket_ = ipc::drive_socket_name();
  const std::string token_ = proto::mint_link_token();
  std::shared_ptr<DriveHub> hub_ = std::make_shared<DriveHub>();
  std::unique_ptr<HubServer> server_;
};

TEST_F(DriveSocket, AShellTakesItsFrameOnceAndAClearEmptiesTheSlot) {
  launched();
  ASSERT_TRUE(drive_write(socket_, "a1", "s1", token_, "stick x=2"));
  // A one-way request: the take is asked for once the write has landed.
  ASSERT_TRUE(eventually([&] { return hub_->has_slot("a1", "s1"); }));
  EXPECT_EQ(answered(drive_take(socket_, "a1", "s1", token_)), std::optional<std::string>("stick x=2"));
  // The inner optional is empty while the outer result holds a value: the hub answered, and the
  // slot had nothing. A lost connection would fail inside answered() instead.
  EXPECT_EQ(answered(drive_take(socket_, "a1", "s1", token_)), std::optional<std::string>());

  ASSERT_TRUE(drive_write(socket_, "a1", "s1", token_, "stick x=3"));
  ASSERT_TRUE(eventually([&] { return hub_->has_slot("a1", "s1"); }));
  ASSERT_TRUE(drive_clear(socket_, "a1", "s1"));
  // The clear is one-way as well; without this wait the take could be served first and still get
  // the frame.
  ASSERT_TRUE(eventually([&] { return !hub_->has_slot("a1", "s1"); }));
  EXPECT_EQ(answered(drive_take(socket_, "a1", "s1", token_)), std::optional<std::string>());
}

TEST_F(DriveSocket, ATakeReadsTheParkedTokenOnlyOfAnInstanceFolder) {
  launched();
  // The slot of the current generation outlives a stale poll; once the
  // instance is relaunched its old frame goes at the first poll.
  hub_->write("a1", "s1", token_, "live");
  // The freshly minted token matches neither the slot nor the parked token, so the take gets
  // nothing and the live frame stays.
  EXPECT_EQ(answered(drive_take(socket_, "a1", "s1", proto::mint_link_token())), std::optional<std::string>());
  EXPECT_TRUE(hub_->has_slot("a1", "s1"));
  const auto fresh = proto::mint_link_token();
  // Parking another token stands for a relaunch. The slot still carries token_, while the
  // presented and the parked token are now both fresh, so the next take drops the old frame.
  ASSERT_TRUE(park_link_token(store::shell_path(zezava_, "a1", "s1"), fresh));
  EXPECT_EQ(answered(drive_take(socket_, "a1", "s1", fresh)), std::optional<std::string>());
  EXPECT_FALSE(hub_->has_slot("a1", "s1"));

  // References that name no instance folder take nothing, whatever the hub holds.
  for (const auto& [owner, shell] : {std::pair{"../x", "s1"}, std::pair{"a1", "a/b"}, std::pair{"a1", ".."}}) {
    // The frame is put in directly and under the matching token, so an empty answer must come from
    // the check of the reference, not from an empty slot.
    hub_->write(owner, shell, token_, "f");
    EXPECT_EQ(answered(drive_take(socket_, owner, shell, token_)), std::optional<std::string>()) << owner << " " << shell;
  }
}

TEST_F(DriveSocket, AShellBindsByItsTokenAndGoesOnline) {
  const auto folder = launched();
  // An unknown token is answered with an empty value, not with an error, and leaves the status as
  // it was.
  EXPECT_EQ(answered(shell_bind(socket_, proto::mint_link_token())), std::optional<BoundShell>());
  EXPECT_EQ(status_of(folder), "offline");
  EXPECT_EQ(answered(shell_bind(socket_, token_)), (std::optional<BoundShell>(BoundShell{"a1", "s1"})));
  // There is no wait here: the status must already be set when the answer to the bind arrives.
  EXPECT_EQ(status_of(folder), "online");
}

TEST_F(DriveSocket, ABadRequestIsLoggedOnceAndEndsTheConnection) {
  launched();
  struct Case {
    const char* kind;
    json::Json payload;
    // The start of the expected log line. Where it ends in a colon and a space, the parser's own
    // message follows, which the test leaves open.
    const char* line;
  };
  const Case cases[] = {
      {"drive_pour", json::Json::object(), "DRIVE_HUB_BAD_REQUEST: unknown request kind drive_pour"},
      {"drive_write", json::Json{{"owner", "a1"}}, "DRIVE_HUB_BAD_REQUEST: drive_write: "},
      {"drive_take", nullptr, "DRIVE_HUB_BAD_REQUEST: drive_take: "},
      {"shell_bind", json::Json{{"token", 5}}, "DRIVE_HUB_BAD_REQUEST: shell_bind: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each case has its own capture, so the count of one line below covers this request alone.
    kiv::testing::LogLines log;
    auto answer = raw(c.kind, c.payload);
    ASSERT_FALSE(answer);
    // The client sees a refusal as the end of the stream, with no error envelope before it.
    EXPECT_EQ(answer.error().kind, platform::IoErrorKind::unexpected_eof);
    ASSERT_TRUE(eventually([&] { return !log.starting("DRIVE_HUB_BAD_REQUEST").empty(); }));
    const auto lines = log.starting("DRIVE_HUB_BAD_REQUEST");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
  }
  // The hub serves on.
  EXPECT_TRUE(shell_bind(socket_, token_));
}

// A write lands only in the slot of a real instance launched under the
// token presented; every other is refused with one line and stores nothing.
TEST_F(DriveSocket, AWriteIsAppliedOnlyForARealInstanceUnderItsToken) {
  launched();
  // This frame is the control for the whole table: a refused write to a1/s1 that got through would
  // replace it, and the take after the loop would not return "real".
  hub_->write("a1", "s1", token_, "real");
  struct Case {
    const char* what;
    std::string owner, shell, token, frame;
  };
  // The two "collide" cases both read a1/s1/x when owner and shell are joined by a slash, so they
  // must be refused by the form of their names. The last frame is one byte over the limit; the
  // largest accepted size is tried after the loop.
  const Case cases[] = {
      {"no such instance", "b2", "s9", token_, "ghost"},
      {"an owner that is no endpoint id", "a1/s1", "x", token_, "collide"},
      {"a shell id that is no plain name", "a1", "s1/x", token_, "collide"},
      {"another token", "a1", "s1", proto::mint_link_token(), "stale"},
      {"no token", "a1", "s1", "", "stale"},
      {"a frame over 64 KiB", "a1", "s1", token_, std::string(kMaxDriveFrame + 1, 'f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kiv::testing::LogLines log;
    auto answer = raw(std::string(kDriveWriteKind), DriveWriteReq{c.owner, c.shell, c.token, c.frame}.to_json());
    ASSERT_FALSE(answer);  // refused: the connection ends
    ASSERT_TRUE(eventually([&] { return !log.starting("DRIVE_HUB_BAD_REQUEST").empty(); }));
    const auto lines = log.starting("DRIVE_HUB_BAD_REQUEST");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("DRIVE_HUB_BAD_REQUEST: drive_write: ")) << lines[0];
    EXPECT_EQ(lines[0].find(token_), std::string::npos);  // the secret is never logged
    // The slot a1/s1 is filled on purpose, so cases with owner a1 are left out here.
    EXPECT_FALSE(hub_->has_slot(c.owner, c.shell) && c.owner != "a1");
  }
  EXPECT_EQ(hub_->take("a1", "s1", token_), "real");
  // The largest frame still goes.
  ASSERT_TRUE(drive_write(socket_, "a1", "s1", token_, std::string(kMaxDriveFrame, 'f')));
  ASSERT_TRUE(eventually([&] { return hub_->has_slot("a1", "s1"); }));
}

TEST_F(DriveSocket, ASilentClientIsDroppedAndStopEndsTheOpenOnes) {
  // Replaces the server from SetUp with one whose read deadline is short enough to wait for.
  serve(300ms);
  {
    auto silent = ipc::open_client(socket_);
    ASSERT_TRUE(silent);
    ASSERT_TRUE(silent->set_read_timeout(30s));
    const auto started = std::chrono::steady_clock::now();
    auto end = ipc::read_frame(*silent);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, platform::IoErrorKind::unexpected_eof);
    // The limit lies below the client's own timeout of 30 s, so the end came from the hub's
    // deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  }
  // This deadline is longer than the client's 30 s timeout, so the end seen below must come from
  // stop() and not from a deadline.
  serve(60s);
  auto open = ipc::open_client(socket_);
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->set_read_timeout(30s));
  // The token is unknown, but the hub still answers, and an answer with an empty value counts as
  // success.
  ASSERT_TRUE(shell_bind(socket_, "x"));  // the hub serves while a client idles
  server_->stop();
  auto end = ipc::read_frame(*open);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, platform::IoErrorKind::unexpected_eof);
  // The socket went with the hub.
  EXPECT_FALSE(ipc::connect(socket_));
}

TEST_F(DriveSocket, WithoutADaemonEveryRequestGetsTheConnectError) {
  server_.reset();
  // Both kinds mean that nobody listens: not_found when the socket's path is gone,
  // connection_refused when the path is there without a listener.
  const auto expect_connect_error = [](const platform::IoError& error) {
    EXPECT_TRUE(error.kind == platform::IoErrorKind::not_found ||
                error.kind == platform::IoErrorKind::connection_refused)
        << error.message;
  };
  // Write and clear have no answer to wait for, yet they too report that the connection failed.
  auto write = drive_write(socket_, "a1", "s1", token_, "f");
  ASSERT_FALSE(write);
  expect_connect_error(write.error());
  auto clear = drive_clear(socket_, "a1", "s1");
  ASSERT_FALSE(clear);
  expect_connect_error(clear.error());
  auto take = drive_take(socket_, "a1", "s1", token_);
  ASSERT_FALSE(take);
  expect_connect_error(take.error());
  auto bind = shell_bind(socket_, token_);
  ASSERT_FALSE(bind);
  expect_connect_error(bind.error());
}

}  // namespace
}  // namespace kiv::shell
