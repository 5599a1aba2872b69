/*
 * Pins how envelopes and hellos are turned into JSON and back, and which peers the handshake lets
 * in. The tests move from text to Envelope, from an envelope payload to Hello, and from Hello to
 * the verdict of accept_hello, so each stage is checked without a stream. Decoding is lenient
 * about unknown members and version numbers but strict about the fields it knows. The version
 * limit belongs to accept_hello alone, and the debug forms and exact messages are compared as
 * whole strings.
 */
#include "kiv/ipc/codec.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "payload_cases.hpp"

namespace kiv::ipc {
namespace {

// One input text and the envelope it should give.
struct DecodeCase {
  const char* text;
  // Expected on success; nothing means the decode must fail.
  std::optional<Envelope> want;
};

// Dereferences the result unchecked, so pass only valid JSON. keep_last makes repeated keys
// resolve as they do inside an envelope payload, where the last value wins.
Json parsed(const char* text) { return *kiv::json::parse(text, kiv::json::Duplicates::keep_last); }

TEST(Envelope, DecodeTable) {
  // The version is a u32: 4294967295 is accepted, while 4294967296, -1, 1.5 and the string "1" are
  // refused. Repeats are judged by depth: {"a":1,"a":2} inside payload is allowed, and the row
  // that contains it fails only because kind comes twice at the top level. Key case matters too,
  // so Protocol_Version counts as an unknown member and leaves the required one missing.
  const DecodeCase cases[] = {
      // Unknown kinds decode; an absent payload is null.
      {R"({"protocol_version":1,"kind":"a_kind_from_the_future"})",
       Envelope{1, "a_kind_from_the_future", nullptr}},
      // A higher stamp, extra members and anything inside them are passed over.
      {R"({"protocol_version":2,"kind":"attach","payload":{"session":"abc"},"future_field_an_older_broker_never_heard_of":{"nested":[1,2,3]}})",
       Envelope{2, "attach", parsed(R"({"session":"abc"})")}},
      // Keys in any order, white space anywhere between tokens and around the value.
      {" \n{ \"payload\" : [1, 2] ,\"kind\":\"k\", \"protocol_version\" : 4294967295 }\t ",
       Envelope{4294967295u, "k", parsed("[1,2]")}},
      // A payload key given twice keeps the last value; so does a repeated extra key.
      {R"({"protocol_version":1,"kind":"input","payload":{"session_id":1,"session_id":7}})",
       Envelope{1, "input", parsed(R"({"session_id":7})")}},
      {R"({"protocol_version":1,"kind":"x","extra":1,"extra":{"a":1,"a":2}})", Envelope{1, "x", nullptr}},
      {R"({"protocol_version":1,"kind":"x","payload":null})", Envelope{1, "x", nullptr}},
      // Failures: missing fields, wrong types and widths, repeated fields,
      // anything after the value, not an object.
      {R"({"kind":"x"})", std::nullopt},
      {R"({"protocol_version":1})", std::nullopt},
      {R"({"protocol_version":1,"kind":"x","kind":"y"})", std::nullopt},
      {R"({"protocol_version":1,"protocol_version":1,"kind":"x"})", std::nullopt},
      {R"({"protocol_version":1,"kind":"x","payload":1,"payload":1})", std::nullopt},
      {R"({"protocol_version":1,"kind":"x","payload":{"a":1,"a":2},"kind":"y"})", std::nullopt},
      {R"({"protocol_version":-1,"kind":"x"})", std::nullopt},
      {R"({"protocol_version":4294967296,"kind":"x"})", std::nullopt},
      {R"({"protocol_version":1.5,"kind":"x"})", std::nullopt},
      {R"({"protocol_version":"1","kind":"x"})", std::nullopt},
      {R"({"protocol_version":1,"kind":7})", std::nullopt},
      {R"({"Protocol_Version":1,"kind":"x"})", std::nullopt},
      {R"({"protocol_version":1,"kind":"x"} x)", std::nullopt},
      {R"({"protocol_version":1,"kind":"x"}{})", std::nullopt},
      {R"([1,"x",null])", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_envelope(c.text);
    if (c.want) {
      // Must be the fatal form, because the next line dereferences got. A failure ends the whole
      // table, so later rows are not tried.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.text << " gave " << debug_text(*got);
    } else {
      // The streamed text is evaluated only when the expectation fails, which is when got holds a
      // value to print.
      EXPECT_FALSE(got) << c.text << " decoded as " << debug_text(*got);
    }
  }
}

TEST(Envelope, ErrorsNameWhatIsWrong) {
  // These texts must stay refused, since error() may be called only on a result that holds no
  // value.
  EXPECT_EQ(decode_envelope(R"({"kind":"x"})").error().message, "missing field `protocol_version`");
  EXPECT_EQ(decode_envelope(R"({"protocol_version":1,"kind":"x","kind":"y"})").error().message,
            "duplicate field `kind`");
}

// Whole strings are compared, so an added space or a change in field order fails the test.
TEST(Envelope, EncodesCompactInFieldOrder) {
  // A null payload is written out and not dropped, although the decoder would accept its absence.
  EXPECT_EQ(*encode_envelope(Envelope::make("ping", nullptr)), R"({"protocol_version":1,"kind":"ping","payload":null})");
  const auto ping = *encode_envelope(Envelope::make("ping", parsed(R"({"seq":1})")));
  EXPECT_EQ(ping, R"({"protocol_version":1,"kind":"ping","payload":{"seq":1}})");
  // The frame test relies on this size: 56 is 0x38, the last byte of the length it expects before
  // the same ping.
  EXPECT_EQ(ping.size(), 56u);
  // Chains the two encoders: Hello becomes a JSON object, which then serves as the payload. Both
  // levels carry a protocol_version of their own.
  const auto hello = *encode_envelope(Envelope::make("hello", Hello::make(Role::Brain).to_json()));
  EXPECT_EQ(hello, R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})");
  EXPECT_EQ(hello.size(), 85u);

  // A payload read and written again keeps its member order.
  const char* text = R"({"protocol_version":1,"kind":"k","payload":{"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"c":2}]}})";
  // The members run z, a, m and inside a they run y, b, so a JSON type that sorted its keys would
  // fail here.
  EXPECT_EQ(*encode_envelope(*decode_envelope(text)), text);

  // Text that is not UTF-8 cannot be written and is reported, not mangled.
  for (const auto& bad : {Envelope::make("\xff", nullptr), Envelope::make("k", Json("a\xc3"))}) {
    // The first envelope has a byte that is never valid in UTF-8 as its kind; the second has a
    // payload ending in a lead byte with no continuation. Kind and payload must both be covered.
    auto out = encode_envelope(bad);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message.find("UTF-8"), std::string::npos) << out.error().message;
  }
}

// from_json receives JSON that is already parsed, so these rows test shape and values, not syntax.
TEST(Hello, DecodeTable) {
  struct Case {
    const char* text;
    std::optional<Hello> want;
  };
  // Version 0 decodes without complaint, because refusing it is left to accept_hello. That lets
  // the peer be told its version is too low instead of that its hello is malformed. Role names are
  // lower case only, and unlike an envelope's kind, an unknown role is an error.
  const Case cases[] = {
      {R"({"protocol_version":1,"role":"brain"})", Hello{1, Role::Brain}},
      {R"({"role":"broker","protocol_version":3})", Hello{3, Role::Broker}},
      {R"({"protocol_version":6,"role":"brain","added_in_a_future_release":true})", Hello{6, Role::Brain}},
      {R"({"protocol_version":0,"role":"brain"})", Hello{0, Role::Brain}},
      {R"({"protocol_version":1,"role":"Brain"})", std::nullopt},
      {R"({"protocol_version":1,"role":"other"})", std::nullopt},
      {R"({"protocol_version":1})", std::nullopt},
      {R"({"role":"brain"})", std::nullopt},
      {R"({"protocol_version":-1,"role":"brain"})", std::nullopt},
      {"null", std::nullopt},
      {R"("brain")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Hello::from_json(parsed(c.text));
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text << " decoded as " << debug_text(*got);
    }
  }
  EXPECT_EQ(kiv::json::to_compact(Hello::make(Role::Broker).to_json()), R"({"protocol_version":1,"role":"broker"})");
}

// The order matters to the peer: one that is too old should hear about its version even if its
// role is wrong as well.
TEST(Hello, AcceptTestsVersionBeforeRole) {
  struct Case {
    Hello hello;
    std::optional<HandshakeError> want;
    const char* message;
  };
  // Hello{0, Role::Broker} breaks both rules and must give the version error, which proves the
  // order. Version 6 passes because only a minimum, 1, is enforced. In IncompatibleVersion{0, 1}
  // the peer's version comes first and the minimum second; in UnexpectedRole the expected role
  // comes first.
  const Case cases[] = {
      {Hello{1, Role::Brain}, std::nullopt, ""},
      {Hello{6, Role::Brain}, std::nullopt, ""},  // no upper bound
      {Hello{0, Role::Brain}, HandshakeError{IncompatibleVersion{0, 1}},
       "peer protocol version 0 below minimum supported 1"},
      {Hello::make(Role::Broker), HandshakeError{UnexpectedRole{Role::Brain, Role::Broker}},
       "expected peer role Brain, got Broker"},
      {Hello{0, Role::Broker}, HandshakeError{IncompatibleVersion{0, 1}},
       "peer protocol version 0 below minimum supported 1"},
  };
  for (const auto& c : cases) {
    auto got = accept_hello(c.hello, Role::Brain);
    // Accepted rows have no error to compare, so they must leave before error() is called below.
    if (!c.want) {
      EXPECT_TRUE(got) << debug_text(c.hello) << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << debug_text(c.hello);
    EXPECT_EQ(got.error(), *c.want) << debug_text(got.error());
    EXPECT_EQ(got.error().message(), c.message);
  }
  // The same check with the roles swapped, to show that the expected role comes from the argument
  // and is not fixed.
  auto as_broker = accept_hello(Hello::make(Role::Brain), Role::Broker);
  ASSERT_FALSE(as_broker);
  EXPECT_EQ(as_broker.error().message(), "expected peer role Broker, got Brain");
}

TEST(Ipc, DebugTextsNameTypeAndFields) {
  // The payload is shown as compact JSON without quotes around it, while kind is quoted as a
  // string.
  EXPECT_EQ(debug_text(Envelope::make("ping", parsed(R"({"seq":1})"))),
            R"(Envelope { protocol_version: 1, kind: "ping", payload: {"seq":1} })");
  EXPECT_EQ(debug_text(Hello::make(Role::Brain)), "Hello { protocol_version: 1, role: Brain }");
  // The text names the alternative held, with no mention of the enclosing HandshakeError.
  EXPECT_EQ(debug_text(HandshakeError{UnexpectedRole{Role::Brain, Role::Broker}}),
            "UnexpectedRole { expected: Brain, got: Broker }");
  EXPECT_EQ(debug_text(HandshakeError{IncompatibleVersion{0, 1}}),
            "IncompatibleVersion { peer: 0, min_supported: 1 }");
}

// The bytes, refusals and debug forms of the envelope and the hello.
TEST(Ipc, Golden) {
  // Each row gives two values with their exact texts, then the refusals, then the debug form of
  // both values in the same order. The ill-formed UTF-8 row pins a parser message with its
  // position: the bad byte is the 31st of the text, after 29 bytes of structure and the opening
  // quote. A change in the JSON library's wording will show up there first.
  check_golden({
      golden_row("Envelope",
                 Golden<Envelope>{Envelope{7, "input", parsed(R"({"session_id":1,"a":[true,null]})")},
                                  R"({"protocol_version":7,"kind":"input","payload":{"session_id":1,"a":[true,null]}})",
                                  Envelope{0, "", nullptr}, R"({"protocol_version":0,"kind":"","payload":null})",
                                  {
                                      {R"({"kind":"x"})", "missing field `protocol_version`"},
                                      {R"({"protocol_version":1})", "missing field `kind`"},
                                      {R"({"protocol_version":4294967296,"kind":"x"})",
                                       "invalid value: integer `4294967296`, expected u32"},
                                      {R"({"protocol_version":1,"kind":7})", "invalid type: integer `7`, expected a string"},
                                      {R"({"protocol_version":1,"kind":"x","kind":"y"})", "duplicate field `kind`"},
                                      {"{\"protocol_version\":1,\"kind\":\"\xff\"}",
                                       "parse error at line 1, column 31: syntax error while parsing value - invalid "
                                       "string: ill-formed UTF-8 byte; "
                                       "last read: '\"\xff'"},
                                      {R"([1,"x",null])", "invalid type: sequence, expected struct Envelope"},
                                  },
                                  R"(Envelope { protocol_version: 7, kind: "input", payload: {"session_id":1,"a":[true,null]} })",
                                  R"(Envelope { protocol_version: 0, kind: "", payload: null })"}),
      golden_row("Hello", Golden<Hello>{Hello{4294967295u, Role::Broker}, R"({"protocol_version":4294967295,"role":"broker"})",
                                        Hello{0, Role::Brain}, R"({"protocol_version":0,"role":"brain"})",
                                        {
                                            {R"({"role":"brain"})", "missing field `protocol_version`"},
                                            {R"({"protocol_version":1})", "missing field `role`"},
                                            {R"({"protocol_version":1,"role":"Brain"})",
                                             "unknown variant `Brain`, expected `broker` or `brain`"},
                                            {R"({"protocol_version":1,"role":1})",
                                             "invalid type: integer `1`, expected a string"},
                                            {R"({"protocol_version":1,"role":"brain","role":"brain"})",
                                             "duplicate field `role`"},
                                        },
                                        "Hello { protocol_version: 4294967295, role: Broker }",
                                        "Hello { protocol_version: 0, role: Brain }"}),
  });
}

}  // namespace
}  // namespace kiv::ipc
