// Arbitrary stream bytes through the line decoder, cut into chunks at sizes
// the input itself picks: never a crash, the held tail stays within the
// bound, and the records decoded do not depend on where the chunks were cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kiv/net/ndjson.hpp"
#include "kiv/net/rest.hpp"

namespace {

constexpr std::size_t kBound = 64;

std::vector<kiv::json::Json> in_chunks(std::string_view data, std::string_view cuts) {
  kiv::net::LineBuffer buf(kBound);
  std::vector<kiv::json::Json> out;
  std::size_t i = 0, k = 0;
  while (i < data.size()) {
    std::size_t step = cuts.empty() ? data.size() : 1 + static_cast<unsigned char>(cuts[k++ % cuts.size()]) % 17;
    for (auto& v : kiv::net::decode_lines<kiv::json::Json>(buf, data.substr(i, step))) out.push_back(std::move(v));
    if (buf.pending().size() > kBound) std::abort();
    i += step;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first bytes up to a NUL choose the cuts; the rest is the stream.
  auto nul = all.find('\0');
  std::string_view cuts = nul == std::string_view::npos ? std::string_view{} : all.substr(0, nul);
  std::string_view stream = nul == std::string_view::npos ? all : all.substr(nul + 1);

  if (in_chunks(stream, cuts) != in_chunks(stream, {})) std::abort();

  kiv::net::LineBuffer buf;
  for (const auto& rec : kiv::net::decode_lines<kiv::net::RestRecord>(buf, stream)) {
    kiv::net::LineBuffer again;
    auto back = kiv::net::decode_lines<kiv::net::RestRecord>(again, kiv::net::encode_line(rec));
    if (back.size() != 1 || !(back[0] == rec)) std::abort();
  }
  return 0;
}
