/*
 * Puts a `RuntimeError` into words in two ways: a sentence for people, and a compact form that
 * names the alternative and quotes its text for diagnostics. Both functions visit `reason` and
 * choose the branch at compile time from the type it holds, so they must be extended together when
 * an alternative is added.
 */
#include "kiv/runtime/error.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "kiv/base/text.hpp"

namespace kiv::runtime {

std::string RuntimeError::message() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, MissingKey>) {
          // The doubled braces print literal ones around the key: a missing `id` reads "no value
          // for substitution key {id} in command: ...".
          return fmt::format("no value for substitution key {{{}}} in command: {}", r.key, r.command);
        } else if constexpr (std::is_same_v<T, EmptyCommand>) {
          return "command template produced an empty command";
        } else if constexpr (std::is_same_v<T, UnknownRole>) {
          return fmt::format("manifest declares no [session.{}] role", r.name);
        } else if constexpr (std::is_same_v<T, Spawn>) {
          return fmt::format("failed to spawn session: {}", r.error.to_string());
        } else if constexpr (std::is_same_v<T, Timeout>) {
          return fmt::format("bounded invocation timed out after {} (killed): {}",
                             text::compact_duration(r.after), r.command);
        } else {
          // Taken by whatever type is not tested above. A new alternative that also has a
          // `command` would compile and be reported as bad UTF-8, so give it a branch of its own
          // before this one.
          return fmt::format("bounded invocation wrote standard output that is not valid UTF-8: {}",
                             r.command);
        }
      },
      reason);
}

std::string debug_text(const RuntimeError& error) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, RuntimeError::MissingKey>) {
          return fmt::format("MissingKey {{ key: {}, command: {} }}", text::debug_quote(r.key),
                             text::debug_quote(r.command));
        } else if constexpr (std::is_same_v<T, RuntimeError::EmptyCommand>) {
          return "EmptyCommand";
        } else if constexpr (std::is_same_v<T, RuntimeError::UnknownRole>) {
          return fmt::format("UnknownRole({})", text::debug_quote(r.name));
        } else if constexpr (std::is_same_v<T, RuntimeError::Spawn>) {
          // The inner error is flattened to its message and quoted as one string.
          return fmt::format("Spawn({})", text::debug_quote(r.error.to_string()));
        } else if constexpr (std::is_same_v<T, RuntimeError::Timeout>) {
          return fmt::format("Timeout {{ command: {}, after: {} }}", text::debug_quote(r.command),
                             text::compact_duration(r.after));
        } else {
          return fmt::format("InvalidOutput({})", text::debug_quote(r.command));
        }
      },
      error.reason);
}

}  // namespace kiv::runtime
