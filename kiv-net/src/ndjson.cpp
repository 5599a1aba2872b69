#include "kiv/net/ndjson.hpp"

namespace kiv::net {
namespace {
constexpr std::size_t kKeepCapacity = 64u * 1024;
}  // namespace

// Every byte of a chunk is looked at once: the search for a line feed runs
// over the new chunk only, never again over the bytes already held.
void LineBuffer::feed_raw(std::string_view chunk, Sink sink, void* ctx) {
  if (discarding_) {
    auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) return;
    discarding_ = false;
    chunk.remove_prefix(nl + 1);
  }
  if (!pending_.empty()) {
    auto nl = chunk.find('\n');
    std::size_t take = nl == std::string_view::npos ? chunk.size() : nl;
    if (pending_.size() + take > max_line_) {
      // Released at once: a 16 MiB tail should not stay allocated.
      std::string().swap(pending_);
      if (nl == std::string_view::npos) {
        discarding_ = true;
        return;
      }
    } else {
      pending_.append(chunk.substr(0, take));
      if (nl == std::string_view::npos) return;
      sink(ctx, pending_);
      // A stream that once carried a long line does not keep its memory.
      if (pending_.capacity() > kKeepCapacity) {
        std::string().swap(pending_);
      } else {
        pending_.clear();
      }
    }
    chunk.remove_prefix(nl + 1);
  }
  while (true) {
    auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) break;
    if (nl <= max_line_) sink(ctx, chunk.substr(0, nl));
    chunk.remove_prefix(nl + 1);
  }
  if (chunk.size() > max_line_) {
    discarding_ = true;
  } else {
    pending_.assign(chunk);
  }
}

}  // namespace kiv::net
