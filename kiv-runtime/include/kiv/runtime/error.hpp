// The error of command templates and of the adapter launch runtime.
//
// Each variant carries what its message needs; `message()` is the text that
// callers log or show the user, `debug_text` names the variant and its
// fields. Values are plain data.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "kiv/platform/process.hpp"

namespace kiv::runtime {

struct RuntimeError {
  // A placeholder without a value, or a brace left open (then `key` holds
  // at most the first 16 characters after it). `command` is the template
  // as written.
  struct MissingKey {
    std::string key;
    std::string command;
    friend bool operator==(const MissingKey&, const MissingKey&) = default;
  };
  // A template that yields no argument.
  struct EmptyCommand {
    friend bool operator==(const EmptyCommand&, const EmptyCommand&) = default;
  };
  // A session role that the manifest does not declare.
  struct UnknownRole {
    std::string name;
    friend bool operator==(const UnknownRole&, const UnknownRole&) = default;
  };
  // Starting the process failed.
  struct Spawn {
    platform::ProcessError error;
    friend bool operator==(const Spawn& a, const Spawn& b) {
      return a.error.kind == b.error.kind && a.error.os_code == b.error.os_code &&
             a.error.message == b.error.message;
    }
  };
  // A bounded run outlived its time-out and was killed.
  struct Timeout {
    std::string command;
    std::chrono::nanoseconds after{};
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };

  // A bounded run whose standard output is not valid UTF-8; `command` names
  // the run as a time-out would.
  struct InvalidOutput {
    std::string command;
    friend bool operator==(const InvalidOutput&, const InvalidOutput&) = default;
  };

  std::variant<MissingKey, EmptyCommand, UnknownRole, Spawn, Timeout, InvalidOutput> reason;

  // "no value for substitution key {<key>} in command: <command>",
  // "command template produced an empty command",
  // "manifest declares no [session.<name>] role",
  // "failed to spawn session: <the error's own text>",
  // "bounded invocation timed out after <after, compact> (killed): <command>",
  // "bounded invocation wrote standard output that is not valid UTF-8: <command>".
  std::string message() const;
  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// `MissingKey { key: "…", command: "…" }`, `EmptyCommand`, `UnknownRole("…")`,
// `Spawn(…)`, `Timeout { command: "…", after: 30s }`, `InvalidOutput("…")`.
std::string debug_text(const RuntimeError& error);

}  // namespace kiv::runtime
