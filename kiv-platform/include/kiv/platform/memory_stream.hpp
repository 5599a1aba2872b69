// Byte streams in memory: a reader over given bytes and a writer that
// collects what it is given. Codecs written against `ByteReader` and
// `ByteWriter` use them to encode and decode without a socket (tests, fuzz
// targets, building a message before it is sent). Neither ever fails: the
// reader ends (0 bytes) when its bytes run out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kiv/platform/stream.hpp"

namespace kiv::platform {

class MemoryReader final : public ByteReader {
 public:
  // `data` must outlive the reader.
  explicit MemoryReader(std::string_view data) : data_(data) {}
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  // Bytes not read yet.
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

class MemoryWriter final : public ByteWriter {
 public:
  [[nodiscard]] std::expected<std::size_t, IoError> write(std::span<const char> bytes) override {
    data_.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  // Memory always has room.
  [[nodiscard]] std::expected<std::size_t, IoError> write_now(std::span<const char> bytes) override {
    return write(bytes);
  }
  const std::string& data() const { return data_; }
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
};

}  // namespace kiv::platform
