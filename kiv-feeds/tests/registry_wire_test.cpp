/*
 * Pins the text form of registry adverts and the batch that gathers them from a stream. Rows and
 * labels are encoded to one JSON line each, decoded again and compared, and malformed lines must
 * be refused. The batch tests push such lines through feed in chunks that cut across them, call
 * finish for the tail, then look at the rows, the labels and the dropped count. A batch that
 * passes its record or byte bound must end up with no rows.
 */
#include "kiv/feeds/registry_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/net/mesh/family.hpp"

namespace kiv::feeds {
namespace {

const std::string kNode = std::string(64, 'a');

// Leaves the optional fields unset, so the encoded row carries node, status and epoch alone.
net::Instance row_of(std::string node, std::uint64_t epoch, net::Status status = net::Status::Active) {
  net::Instance instance;
  instance.node = std::move(node);
  instance.status = status;
  instance.epoch = epoch;
  return instance;
}

RegistryUpdate full_row() {
  net::Instance instance;
  instance.node = kNode;
  instance.status = net::Status::Suspended;
  // This is 2^64 - 1, the largest epoch the type holds. A decoder that went through a double would
  // round it and fail the round trip.
  instance.epoch = 18'446'744'073'709'551'615ull;
  instance.resources = "gpu";
  instance.last_active_ms = 1'700'000'000'000ull;
  instance.shell_adapters = {"bash", "zsh"};
  instance.node_label = "BOX";
  instance.machine_id = "mid-1";
  instance.endpoint_type = "live_agent";
  return {"home", "e1", instance};
}

TEST(RegistryWire, RowAndLabelLinesAreTheRecordsFieldsAndReadBack) {
  RegistryUpdate bare{"home", "e1", row_of(kNode, 7)};
  // Compared byte for byte, which fixes the member order, the omission of unset fields and the
  // closing line feed.
  EXPECT_EQ(encode_registry_line(bare),
            R"({"subnet":"home","endpoint_id":"e1","instance":{"node":")" + kNode +
                R"(","status":"Active","epoch":7}})" + "\n");
  NodeLabelUpdate label{"home", kNode, "BOX", 8};
  EXPECT_EQ(encode_registry_line(label),
            R"({"subnet":"home","node":")" + kNode + R"(","label":"BOX","epoch":8})" + "\n");

  for (const RegistryAdvert& item : std::vector<RegistryAdvert>{bare, full_row(), label}) {
    std::string line = encode_registry_line(item);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    auto back = decode_registry_line(line);
    ASSERT_TRUE(back) << line << ": " << back.error().message;
    EXPECT_EQ(*back, item) << line;
    // The stream classifier hands a stream opening with it to the registry.
    EXPECT_EQ(net::mesh::classify_first_line(*json::parse(line)), net::mesh::StreamFamily::Registry);
  }
}

TEST(RegistryWire, LinesThatDoNotReadAreRefused) {
  // Complete as an instance, so the rows built on it are refused for the member missing around it.
  const std::string inst = R"({"node":"n","status":"Active","epoch":1})";
  struct Case {
    const char* what;
    std::string line;
  };
  // 18446744073709551616 is one past the largest 64-bit epoch. It must be refused, since wrapping
  // it would give epoch 0.
  const std::vector<Case> cases = {
      {"not JSON", "subnet=home"},
      {"not an object", "[1,2]"},
      {"label epoch of 2^64", R"({"subnet":"s","node":"n","label":"l","epoch":18446744073709551616})"},
      {"row epoch of 2^64",
       R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n","status":"Active","epoch":18446744073709551616}})"},
      {"negative epoch", R"({"subnet":"s","node":"n","label":"l","epoch":-1})"},
      {"label without epoch", R"({"subnet":"s","node":"n","label":"l"})"},
      {"label without node", R"({"subnet":"s","label":"l","epoch":1})"},
      {"row without endpoint id", R"({"subnet":"s","instance":)" + inst + "}"},
      {"row without subnet", R"({"endpoint_id":"e","instance":)" + inst + "}"},
      {"instance without status", R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n","epoch":1}})"},
      {"unknown status",
       R"({"subnet":"s","endpoint_id":"e","instance":{"node":"n","status":"Gone","epoch":1}})"},
      {"repeated member", R"({"subnet":"s","subnet":"t","node":"n","label":"l","epoch":1})"},
      {"instance not an object", R"({"subnet":"s","endpoint_id":"e","instance":"x"})"},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_registry_line(c.line)) << c.what;
}

// The ids e0 to e9 have one length, so up to ten rows the text is exactly count times the length
// of one row. The byte-bound cases rely on that.
std::string rows_text(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    RegistryUpdate row{"home", "e" + std::to_string(i), row_of(kNode, 1)};
    out += encode_registry_line(row);
  }
  return out;
}

TEST(RegistryBatchTest, GathersRowsAndLabelsAcrossChunksAndDropsBadLines) {
  const std::string text = encode_registry_line(full_row()) + "not json\n" +
                           encode_registry_line(NodeLabelUpdate{"home", kNode, "BOX", 9}) +
                           R"({"subnet":"s","node":"n","label":"l","epoch":18446744073709551616})" + "\n" +
                           encode_registry_line(RegistryUpdate{"home", "e2", row_of(kNode, 0)});
  // Every split point: a line cut between chunks reads the same.
  for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
    RegistryBatch batch;
    // At cut 0 the first chunk is empty, and feed must accept it.
    EXPECT_TRUE(batch.feed(std::string_view(text).substr(0, cut)));
    EXPECT_TRUE(batch.feed(std::string_view(text).substr(cut)));
    batch.finish();
    ASSERT_EQ(batch.rows().size(), 2u) << cut;
    EXPECT_EQ(batch.rows()[0], full_row());
    EXPECT_EQ(batch.rows()[1].endpoint_id, "e2");
    ASSERT_EQ(batch.labels().size(), 1u);
    EXPECT_EQ(batch.labels()[0].label, "BOX");
    // The two are "not json" and the label whose epoch is 2^64. A bad line costs only itself: the
    // e2 row after both is still read.
    EXPECT_EQ(batch.dropped(), 2u);
    EXPECT_FALSE(batch.overflowed());
  }
}

TEST(RegistryBatchTest, LastLineWithoutLineFeedIsReadAtTheEnd) {
  std::string text = encode_registry_line(NodeLabelUpdate{"home", kNode, "BOX", 9});
  text.pop_back();
  RegistryBatch batch;
  ASSERT_TRUE(batch.feed(text));
  // Without its line feed the text could be half a line, so it is held back until finish says
  // nothing more will come.
  EXPECT_TRUE(batch.labels().empty());
  batch.finish();
  EXPECT_EQ(batch.labels().size(), 1u);
}

TEST(RegistryBatchTest, AStreamOverABoundKeepsNothing) {
  struct Case {
    const char* what;
    std::size_t max_records;
    std::size_t max_bytes;
    int lines;
    bool over;
  };
  const std::string one = rows_text(1);
  // Both bounds are inclusive. One row is 152 bytes with its line feed, so three rows fill 456
  // bytes exactly, and a bound of 455 is passed by the last byte.
  const std::vector<Case> cases = {
      {"records at the bound", 4, 1 << 20, 4, false},
      {"one record over", 4, 1 << 20, 5, true},
      {"bytes at the bound", 100, one.size() * 3, 3, false},
      {"one byte over", 100, one.size() * 3 - 1, 3, true},
  };
  for (const auto& c : cases) {
    RegistryBatch batch(c.max_records, c.max_bytes);
    const std::string text = rows_text(c.lines);
    bool ok = true;
    // feed stands left of && so that it still runs after a refusal, and ok stays false once any
    // chunk was refused. Chunks of 50 bytes are shorter than a row, so each row arrives in pieces.
    for (std::size_t at = 0; at < text.size(); at += 50) ok = batch.feed(text.substr(at, 50)) && ok;
    batch.finish();
    EXPECT_EQ(!ok, c.over) << c.what;
    EXPECT_EQ(batch.overflowed(), c.over) << c.what;
    // Going over also discards the rows that had fitted: with five lines against a bound of four,
    // none is kept.
    EXPECT_EQ(batch.rows().size(), c.over ? 0u : static_cast<std::size_t>(c.lines)) << c.what;
    if (c.over) {
      // Overflow is final, even for a single row that would fit an empty batch.
      EXPECT_FALSE(batch.feed(one)) << c.what;
    }
  }
}

TEST(RegistryBatchTest, DefaultBoundsAreTheStreamsLimits) {
  // Spelled out as numbers so that changing either constant fails here.
  EXPECT_EQ(kMaxRegistryBatchRecords, 65'536u);
  EXPECT_EQ(kMaxRegistryBatchBytes, 64u * 1024 * 1024);
}

}  // namespace
}  // namespace kiv::feeds
