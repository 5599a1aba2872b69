#include "kiv/msg/wire.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/platform/memory_stream.hpp"
#include "kiv/proto/event.hpp"

namespace kiv::msg {
namespace {

using platform::MemoryReader;
using platform::MemoryWriter;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An outer length followed by `frame`.
std::string outer(const std::string& frame) { return be32(static_cast<std::uint32_t>(frame.size())) + frame; }

TEST(MsgWire, WrittenFramesReadBackExactly) {
  struct Case {
    std::string from;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"alice", "hello"},
      {"alice", ""},                          // an empty body is a message
      {"", "no sender"},                      // so is an empty sender
      {"ボット-1", "  line\r\nbreaks \x01 "},  // bytes are carried unchanged
  };
  for (const auto& c : cases) {
    MemoryWriter out;
    ASSERT_TRUE(write_msg_frame(out, c.from, c.body));
    // The layout is fixed: N, F, sender, body.
    EXPECT_EQ(out.data(), be32(static_cast<std::uint32_t>(4 + c.from.size() + c.body.size())) +
                              be32(static_cast<std::uint32_t>(c.from.size())) + c.from + c.body);
    MemoryReader in(out.data());
    auto back = read_msg_frame(in);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, (MsgFrame{c.from, c.body}));
    EXPECT_EQ(in.remaining(), 0u);
  }
}

TEST(MsgWire, MalformedFramesAreInvalidData) {
  struct Case {
    const char* what;
    std::string bytes;  // the whole stream
    std::string message;
  };
  const std::vector<Case> cases = {
      {"3-byte frame", outer("abc"), std::string(kFrameTooShortMessage)},
      {"empty frame", outer(""), std::string(kFrameTooShortMessage)},
      {"sender longer than the frame", outer(be32(5) + "abcd"), std::string(kFromLengthOverrunMessage)},
      // 4 + F wraps to 3 in 32 bits and would pass as fitting.
      {"sender length near 2^32", outer(be32(0xFFFFFFFF) + "abcd"), std::string(kFromLengthOverrunMessage)},
      {"outer length one past the limit", be32(kMaxMsgFrame + 1), "Message too large: 16777217 bytes"},
      {"outer length at 2^32 - 1", be32(0xFFFFFFFF), "Message too large: 4294967295 bytes"},
      {"stray byte in the sender", outer(be32(3) + "a\xff" "b" "body"),
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"broken three-byte sequence in the body", outer(be32(1) + "a" "ok\xe3\x81" "x"),
       "invalid utf-8 sequence of 2 bytes from index 2"},
      {"surrogate in the body", outer(be32(0) + "\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0"},
      {"body ends inside a sequence", outer(be32(0) + "ab\xf0\x9f\x98"), "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    MemoryReader in(c.bytes);
    auto got = read_msg_frame(in);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, IoErrorKind::invalid_data) << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
  }
}

TEST(MsgWire, ShortStreamsReportTheStreamsEnd) {
  for (const std::string& bytes : {std::string(), std::string("\0\0", 2), be32(10) + be32(2) + "ab"}) {
    MemoryReader in(bytes);
    auto got = read_msg_frame(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoErrorKind::unexpected_eof);
  }
}

TEST(MsgWire, LargestFrameIsReadAndOneMoreIsRefusedUnread) {
  // The frame of exactly 16 MiB: F, a short sender and a body filling the rest.
  const std::string sender = "big";
  const std::string body(kMaxMsgFrame - 4 - sender.size(), 'x');
  MemoryWriter out;
  ASSERT_TRUE(write_msg_frame(out, sender, body));
  ASSERT_EQ(out.data().size(), 4u + kMaxMsgFrame);
  MemoryReader in(out.data());
  auto got = read_msg_frame(in);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->from_id, sender);
  EXPECT_EQ(got->body.size(), body.size());

  // One byte more: the writer still writes it, the reader refuses it after
  // reading only the length.
  MemoryWriter over;
  ASSERT_TRUE(write_msg_frame(over, sender, body + "y"));
  MemoryReader over_in(over.data());
  auto refused = read_msg_frame(over_in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(refused.error().message, "Message too large: 16777217 bytes");
  EXPECT_EQ(over_in.remaining(), kMaxMsgFrame + 1);
}

TEST(MsgWire, WrapForDeliveryKeepsEnvelopesAndWrapsPlainText) {
  const std::string event = proto::render_event("notify", {{"notif_id", "n1"}}, "ping");
  EXPECT_EQ(wrap_for_delivery("alice", event), (WrappedBody{event, true}));

  auto plain = wrap_for_delivery("al\"ice", "hi <there>\n");
  EXPECT_FALSE(plain.already_event);
  EXPECT_EQ(plain.text, proto::render_msg_event("al\"ice", "hi <there>\n"));
  auto parsed = proto::parse_event(plain.text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, "msg");
  EXPECT_EQ(proto::event_from(*parsed), "al\"ice");
  EXPECT_EQ(parsed->body, "hi <there>\n");

  // An envelope with a line end after it is not one as it stands: it is wrapped.
  EXPECT_FALSE(wrap_for_delivery("alice", event + "\n").already_event);
}

}  // namespace
}  // namespace kiv::msg
