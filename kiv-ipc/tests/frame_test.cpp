/*
 * Checks framing over in-memory streams: a four-byte big-endian length followed by an envelope as
 * JSON. BufferWriter and BufferReader carry the ordinary round trips, while CountingReader and
 * ScriptedWriter show how much is read and how short or failed writes are handled. frame_of builds
 * frames by hand, so the reader can be tested on bodies that write_frame would not produce.
 */
#include "kiv/ipc/frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::ipc {
namespace {

using namespace std::string_literals;

// The text must be valid JSON, as the result is dereferenced unchecked.
Json parsed(const char* text) { return *kiv::json::parse(text); }

std::string frame_of(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  // Highest byte first: a body of 33 bytes gets 00 00 00 21.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

// Counts the reads made on it, to show that nothing past a refused length is read.
class CountingReader final : public ByteReader {
 public:
  // inner_ is built from data_, not from the moved-from parameter, so data_ must stay declared
  // before inner_.
  explicit CountingReader(std::string data) : data_(std::move(data)), inner_(data_) {}
  std::expected<std::size_t, IoError> read(std::span<char> buffer) override {
    ++reads;
    // Adds what was asked for, not what was delivered, so an oversized request shows even when
    // little data is left.
    requested += buffer.size();
    return inner_.read(buffer);
  }
  int reads = 0;
  std::size_t requested = 0;

 private:
  std::string data_;
  BufferReader inner_;
};

// A writer that replays a script of results, one per call.
class ScriptedWriter final : public ByteWriter {
 public:
  explicit ScriptedWriter(std::vector<std::expected<std::size_t, IoError>> script) : script_(std::move(script)) {}
  std::expected<std::size_t, IoError> write(std::span<const char> bytes) override {
    // Once the script has run out, each write is accepted in full; an empty script therefore
    // accepts everything.
    if (calls_ >= script_.size()) {
      written.append(bytes.data(), bytes.size());
      return bytes.size();
    }
    auto r = script_[calls_++];
    // Keeps only the part reported as accepted, so written matches what a real peer would have
    // received.
    if (r) written.append(bytes.data(), std::min(*r, bytes.size()));
    return r;
  }
  std::string written;

 private:
  std::vector<std::expected<std::size_t, IoError>> script_;
  std::size_t calls_ = 0;
};

TEST(Frame, PingTravelsAsLengthAndCompactBody) {
  BufferWriter out;
  ASSERT_TRUE(write_frame(out, Envelope::make("ping", parsed(R"({"seq":1})"))));
  // The s suffix is needed because the length starts with zero bytes, which would end a plain C
  // string at once.
  EXPECT_EQ(out.data(), "\x00\x00\x00\x38"s + R"({"protocol_version":1,"kind":"ping","payload":{"seq":1}})");
}

TEST(Frame, RoundTripsBackToBackInOrder) {
  BufferWriter out;
  const auto attach = Envelope::make("attach", parsed(R"({"session":7,"n":"text"})"));
  ASSERT_TRUE(write_frame(out, attach));
  ASSERT_TRUE(write_frame(out, Envelope::make("a", 1)));
  ASSERT_TRUE(write_frame(out, Envelope::make("b", 2)));
  BufferReader in(out.data());
  EXPECT_EQ(read_frame(in), attach);
  EXPECT_EQ(read_frame(in), Envelope::make("a", 1));
  EXPECT_EQ(read_frame(in), Envelope::make("b", 2));
  // With no bytes left, the end of the stream is an error and not an empty result.
  auto end = read_frame(in);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, IoErrorKind::unexpected_eof);
}

TEST(Frame, LargestBodyPassesOneMoreByteFailsOnBothSides) {
  // {"protocol_version":1,"kind":"big","payload":"xxx…"} sized to the limit.
  const std::string shell = R"({"protocol_version":1,"kind":"big","payload":""})";
  // The shell is 48 bytes, so 16777168 letters bring the body to exactly 16777216, or 01 00 00 00
  // as a length.
  auto envelope = Envelope::make("big", std::string(MAX_FRAME - shell.size(), 'x'));
  BufferWriter out;
  ASSERT_TRUE(write_frame(out, envelope));
  ASSERT_EQ(out.data().size(), 4u + MAX_FRAME);
  EXPECT_EQ(out.data().substr(0, 4), "\x01\x00\x00\x00"s);
  BufferReader in(out.data());
  auto back = read_frame(in);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, envelope);

  // One more letter makes the body 16777217 bytes. The refusal must come before the length is
  // written, or the peer would wait for a body that never arrives.
  envelope.payload.get_ref<std::string&>().push_back('x');
  BufferWriter refused;
  auto too_big = write_frame(refused, envelope);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(too_big.error().message, "frame too large: 16777217 bytes");
  EXPECT_TRUE(refused.data().empty());

  // The reader refuses the length before it asks for a single body byte.
  CountingReader announced("\x01\x00\x00\x01"s + std::string(64, 'x'));
  auto refused_read = read_frame(announced);
  ASSERT_FALSE(refused_read);
  EXPECT_EQ(refused_read.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(refused_read.error().message, "frame too large: 16777217 bytes");
  // Just the four length bytes were requested, although 64 more were available.
  EXPECT_EQ(announced.requested, 4u);
}

TEST(Frame, ReadFailureTable) {
  struct Case {
    std::string bytes;
    IoErrorKind kind;
    const char* message;  // nullptr: any text
  };
  const std::string body = R"({"protocol_version":1,"kind":"x"})";
  // A stream that ends early gives unexpected_eof, whether inside the length or the body; the cut
  // frame promises 33 bytes and holds 6. A complete frame with bad content gives invalid_data, and
  // so does length zero, since an empty body is not JSON. The announced size is unsigned, so ff ff
  // ff ff reads as 4294967295 and not as -1.
  const Case cases[] = {
      {"", IoErrorKind::unexpected_eof, nullptr},
      {"\x00\x00"s, IoErrorKind::unexpected_eof, nullptr},
      {"\x02\x00\x00\x00"s, IoErrorKind::invalid_data, "frame too large: 33554432 bytes"},
      {"\xff\xff\xff\xff"s, IoErrorKind::invalid_data, "frame too large: 4294967295 bytes"},
      {"\x00\x00\x00\x00"s, IoErrorKind::invalid_data, nullptr},
      {frame_of(body).substr(0, 10), IoErrorKind::unexpected_eof, nullptr},
      {frame_of(body + " x"), IoErrorKind::invalid_data, nullptr},
      {frame_of("not json"), IoErrorKind::invalid_data, nullptr},
      {frame_of(R"({"protocol_version":1,"kind":"x","kind":"y"})"), IoErrorKind::invalid_data,
       "duplicate field `kind`"},
      {frame_of(R"({"kind":"x"})"), IoErrorKind::invalid_data, "missing field `protocol_version`"},
  };
  for (const auto& c : cases) {
    BufferReader in(c.bytes);
    auto got = read_frame(in);
    ASSERT_FALSE(got) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.error().kind, c.kind) << testing::PrintToString(c.bytes) << ": " << got.error().message;
    if (c.message) {
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  // White space after the value is fine.
  const auto spaced_frame = frame_of(body + "   ");
  BufferReader spaced(spaced_frame);
  EXPECT_EQ(read_frame(spaced), Envelope::make("x", nullptr));
}

TEST(Frame, WriteErrorsComeBackAsTheStreamGaveThem) {
  const auto ping = Envelope::make("ping", parsed(R"({"seq":1})"));
  const auto interrupted = IoError::make(IoErrorKind::interrupted, "EINTR");
  const auto broken = IoError::make(IoErrorKind::broken_pipe, "gone");

  // The interrupted call is retried, and after 3 accepted bytes writing must go on from the
  // fourth; starting again would repeat bytes and spoil the frame read back below.
  ScriptedWriter retried({std::unexpected(interrupted), 3});  // then takes the rest
  ASSERT_TRUE(write_frame(retried, ping));
  BufferReader back(retried.written);
  EXPECT_EQ(read_frame(back), ping);

  // Accepting 0 bytes is reported as write_zero, because trying again could loop for ever.
  ScriptedWriter full({0});
  auto zero = write_frame(full, ping);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, IoErrorKind::write_zero);

  // An error after 2 accepted bytes comes back unchanged, and by then part of the frame is already
  // in the stream.
  ScriptedWriter failing({2, std::unexpected(broken)});
  auto failed = write_frame(failing, ping);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), broken);

  // An envelope that cannot be serialised writes nothing at all.
  ScriptedWriter untouched({});
  // The byte c3 needs a continuation byte, and the bracket after it is not one.
  auto bad = write_frame(untouched, Envelope::make("k", Json("\xc3(")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::invalid_data);
  EXPECT_TRUE(untouched.written.empty());
}

}  // namespace
}  // namespace kiv::ipc
