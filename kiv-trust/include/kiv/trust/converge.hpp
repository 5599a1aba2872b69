// Update convergence: while an update is rolled out to a subnet, the node
// that rolls it out sorts each peer's latest update status into one state.
// A pure function of the target (version and channel) and the answer.
//
// Rules, the first that applies: no answer, or an answer without a
// channel → `Offline`; another channel → `NotPinned`; `applied` at least the
// target → `Applied`; `staged` at least the target → `BlockedByBrokerResources`
// when the last outcome mentions "BrokerBreaking", else
// `StagedAwaitingConsent`; a last outcome that begins "rejected:" →
// `Rejected` with the rest of that text; else `Pending`. Versions compare
// as unsigned integers; a newer one than the target counts as converged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "kiv/base/record.hpp"

namespace kiv::trust {

inline constexpr std::string_view kRejectedPrefix = "rejected:";
inline constexpr std::string_view kBrokerBreakingMark = "BrokerBreaking";

// A peer's answer to "what is your update status"; every field optional.
struct PeerUpdateStatus {
  std::optional<std::string> channel;        // the release channel the peer follows
  std::optional<std::uint64_t> staged;       // the version staged, waiting to be applied
  std::optional<std::uint64_t> applied;      // the version the peer runs
  std::optional<std::string> last_outcome;   // its last apply outcome text ("rejected:<reason>", ...)

  [[nodiscard]] static json::Result<PeerUpdateStatus> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const PeerUpdateStatus&, const PeerUpdateStatus&) = default;
};

class ConvergeState {
 public:
  // The peer runs `version`, the target or newer.
  struct Applied {
    std::uint64_t version = 0;
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  // The peer follows another channel; it would reject the target release.
  struct NotPinned {
    std::string channel;
    friend bool operator==(const NotPinned&, const NotPinned&) = default;
  };
  // The target (or newer) is staged and waits for the user's consent.
  struct StagedAwaitingConsent {
    std::uint64_t staged = 0;
    friend bool operator==(const StagedAwaitingConsent&, const StagedAwaitingConsent&) = default;
  };
  // Staged, but the apply was refused for touching the broker.
  struct BlockedByBrokerResources {
    friend bool operator==(const BlockedByBrokerResources&, const BlockedByBrokerResources&) = default;
  };
  // The peer refused the release; `reason` follows "rejected:".
  struct Rejected {
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  // The peer answered but has nothing at the target yet.
  struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  // No answer, or one without a channel.
  struct Offline {
    friend bool operator==(const Offline&, const Offline&) = default;
  };

  using Value = std::variant<Applied, NotPinned, StagedAwaitingConsent, BlockedByBrokerResources, Rejected,
                             Pending, Offline>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  ConvergeState(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: a variant converts implicitly

  const Value& value() const { return value_; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }

  // True for `Applied` only.
  bool converged() const { return is<Applied>(); }

  // `Applied { version: 7 }`, `NotPinned { channel: "stable" }`, `Pending`, ...
  std::string debug_form() const;

  friend bool operator==(const ConvergeState&, const ConvergeState&) = default;

 private:
  Value value_;
};

// The state of one peer for the target; `answer` is absent when the peer did
// not answer the latest question.
ConvergeState classify_convergence(std::uint64_t target_version, std::string_view target_channel,
                                   const std::optional<PeerUpdateStatus>& answer);

}  // namespace kiv::trust

namespace kiv::record {

template <>
struct Record<trust::PeerUpdateStatus> {
  using R = trust::PeerUpdateStatus;
  static constexpr std::string_view name = "PeerUpdateStatus";
  static constexpr auto fields = std::tuple{
      optional("channel", &R::channel),
      optional("staged", &R::staged),
      optional("applied", &R::applied),
      optional("last_outcome", &R::last_outcome),
  };
};

// The states that carry a value print as records.
template <>
struct Record<trust::ConvergeState::Applied> {
  using R = trust::ConvergeState::Applied;
  static constexpr std::string_view name = "Applied";
  static constexpr auto fields = std::tuple{required("version", &R::version)};
};

template <>
struct Record<trust::ConvergeState::NotPinned> {
  using R = trust::ConvergeState::NotPinned;
  static constexpr std::string_view name = "NotPinned";
  static constexpr auto fields = std::tuple{required("channel", &R::channel)};
};

template <>
struct Record<trust::ConvergeState::StagedAwaitingConsent> {
  using R = trust::ConvergeState::StagedAwaitingConsent;
  static constexpr std::string_view name = "StagedAwaitingConsent";
  static constexpr auto fields = std::tuple{required("staged", &R::staged)};
};

template <>
struct Record<trust::ConvergeState::Rejected> {
  using R = trust::ConvergeState::Rejected;
  static constexpr std::string_view name = "Rejected";
  static constexpr auto fields = std::tuple{required("reason", &R::reason)};
};

}  // namespace kiv::record
