// The verdict of a release check: one variant per cause of refusal, each
// with the values that explain it, a fixed message and a structural debug
// form. The apply step passes the debug form on as the text of its refusal,
// so both forms are part of what callers see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "kiv/base/record.hpp"

namespace kiv::update {

class RejectReason {
 public:
  // Text that is not a record, hex that does not decode, a signature or key
  // of the wrong length, 32 bytes that are not a public key.
  struct Malformed {
    std::string message;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  struct UnknownKey {
    std::string key_id;
    friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
  };
  struct RevokedKey {
    std::string key_id;
    friend bool operator==(const RevokedKey&, const RevokedKey&) = default;
  };
  struct BadSignature {
    friend bool operator==(const BadSignature&, const BadSignature&) = default;
  };
  struct ChannelMismatch {
    std::string pinned;  // the policy's channel
    std::string got;     // the release's channel
    friend bool operator==(const ChannelMismatch&, const ChannelMismatch&) = default;
  };
  struct Expired {
    std::uint64_t now_ms = 0;
    std::uint64_t expires_at_ms = 0;
    friend bool operator==(const Expired&, const Expired&) = default;
  };
  struct Rollback {
    std::uint64_t current = 0;
    std::uint64_t candidate = 0;
    friend bool operator==(const Rollback&, const Rollback&) = default;
  };
  struct ArtifactMismatch {
    std::string signed_digest;  // "signed" in the debug form: the digest as the metadata wrote it
    std::string actual;         // the digest of the bytes, lower-case
    friend bool operator==(const ArtifactMismatch&, const ArtifactMismatch&) = default;
  };
  struct NoArtifactForPlatform {
    std::string platform;
    friend bool operator==(const NoArtifactForPlatform&, const NoArtifactForPlatform&) = default;
  };

  using Value = std::variant<Malformed, UnknownKey, RevokedKey, BadSignature, ChannelMismatch, Expired,
                             Rollback, ArtifactMismatch, NoArtifactForPlatform>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  RejectReason(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: a variant converts implicitly

  const Value& value() const { return value_; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }

  // "signature did not verify", "channel beta does not match pinned stable", ...
  std::string message() const;
  // BadSignature, UnknownKey("no-such-key"), Rollback { current: 5, candidate: 5 }, ...
  std::string debug_form() const;

  friend bool operator==(const RejectReason&, const RejectReason&) = default;

 private:
  Value value_;
};

}  // namespace kiv::update

// The variants that carry named values print as records.
namespace kiv::record {

template <>
struct Record<update::RejectReason::ChannelMismatch> {
  using R = update::RejectReason::ChannelMismatch;
  static constexpr std::string_view name = "ChannelMismatch";
  static constexpr auto fields = std::tuple{required("pinned", &R::pinned), required("got", &R::got)};
};

template <>
struct Record<update::RejectReason::Expired> {
  using R = update::RejectReason::Expired;
  static constexpr std::string_view name = "Expired";
  static constexpr auto fields =
      std::tuple{required("now_ms", &R::now_ms), required("expires_at_ms", &R::expires_at_ms)};
};

template <>
struct Record<update::RejectReason::Rollback> {
  using R = update::RejectReason::Rollback;
  static constexpr std::string_view name = "Rollback";
  static constexpr auto fields = std::tuple{required("current", &R::current), required("candidate", &R::candidate)};
};

template <>
struct Record<update::RejectReason::ArtifactMismatch> {
  using R = update::RejectReason::ArtifactMismatch;
  static constexpr std::string_view name = "ArtifactMismatch";
  static constexpr auto fields = std::tuple{required("signed", &R::signed_digest), required("actual", &R::actual)};
};

template <>
struct Record<update::RejectReason::NoArtifactForPlatform> {
  using R = update::RejectReason::NoArtifactForPlatform;
  static constexpr std::string_view name = "NoArtifactForPlatform";
  static constexpr auto fields = std::tuple{required("platform", &R::platform)};
};

}  // namespace kiv::record
