/*
 * Renders a refusal as text in two forms by visiting the alternative it holds: a readable
 * sentence, and a debug form that names the alternative and its fields.
 */
#include "kiv/update/verdict.hpp"

#include <fmt/format.h>

#include "kiv/base/text.hpp"

namespace kiv::update {

namespace {

// Joins several lambdas into one callable, so `std::visit` picks the handler by the alternative's
// type. `message` has no catch-all, so an alternative without a handler there does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string RejectReason::message() const {
  return std::visit(
      Overload{
          [](const Malformed& r) { return fmt::format("malformed release: {}", r.message); },
          [](const UnknownKey& r) { return fmt::format("unknown signing key id {}", r.key_id); },
          [](const RevokedKey& r) { return fmt::format("revoked signing key id {}", r.key_id); },
          [](const BadSignature&) { return std::string("signature did not verify"); },
          [](const ChannelMismatch& r) { return fmt::format("channel {} does not match pinned {}", r.got, r.pinned); },
          [](const Expired& r) {
            return fmt::format("release metadata expired ({} > {})", r.now_ms, r.expires_at_ms);
          },
          [](const Rollback& r) {
            // The wording covers equality too: candidate 5 against current 5 is also a rollback.
            return fmt::format("rollback rejected: candidate {} not greater than current {}", r.candidate, r.current);
          },
          [](const ArtifactMismatch& r) {
            return fmt::format("artifact digest mismatch: signed {}, actual {}", r.signed_digest, r.actual);
          },
          [](const NoArtifactForPlatform& r) { return fmt::format("no artifact for platform {}", r.platform); },
      },
      value_);
}

// The exact handlers win over the generic one, which takes the alternatives with named fields. A
// Malformed reason prints as Malformed("hex length 3 is odd").
std::string RejectReason::debug_form() const {
  return std::visit(
      Overload{
          [](const Malformed& r) { return "Malformed(" + text::debug_quote(r.message) + ")"; },
          [](const UnknownKey& r) { return "UnknownKey(" + text::debug_quote(r.key_id) + ")"; },
          [](const RevokedKey& r) { return "RevokedKey(" + text::debug_quote(r.key_id) + ")"; },
          [](const BadSignature&) { return std::string("BadSignature"); },
          [](const auto& r) { return json::debug_form(r); },
      },
      value_);
}

}  // namespace kiv::update
