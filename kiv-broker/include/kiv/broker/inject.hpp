// Messages for an agent's session: "endpoint-input", the inject worker that
// has a session's translation program type each message, and the inject
// floor that holds the operator's keystrokes back meanwhile.
//
// A session spawned with a translation program runs it beside the program
// (kiv/broker/translation.hpp) and one inject worker thread, which first
// writes the program its init line. For each message the worker holds the
// floor, hands the message to the program and queues the key commands it
// answers with into the session's input, until the program commits or the
// commit deadline passes; then it queues the operator bytes the floor
// buffered meanwhile, in order, and releases it. Only the commands read
// during a message count (at most 1,024 wait; see `KeyCmdQueue`). Any
// failure of the program (its input refuses the message or does not take it
// within 2 s, as for the init line, no commit in time, its output ends)
// faults the translation for the rest of the session:
// the program is shut down and messages go into the input as they are (raw
// injection), as they do for a session without a translation program.
//
// "endpoint-injected" tells the requester whether its message went on:
// - raw: true once the input queue took the bytes, false when the full queue
//   dropped them;
// - through the worker: true once the message was handed to the program,
//   false when the worker's queue was full, when the program's input refused
//   it, or when a fault ended the worker before it got to the message;
// - no session has the endpoint (the empty endpoint names none): false.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/channel.hpp"
#include "kiv/broker/dispatch.hpp"
#include "kiv/broker/outlog.hpp"
#include "kiv/broker/translation.hpp"
#include "kiv/term/floor.hpp"

namespace kiv::broker {

class InputWriter;

inline constexpr std::chrono::milliseconds DEFAULT_INJECT_COMMIT_DEADLINE{5000};
inline constexpr std::string_view INJECT_COMMIT_DEADLINE_ENV = "KIV_INJECT_COMMIT_DEADLINE_MS";
// Messages waiting for the worker; one more is answered `delivered` false.
inline constexpr std::size_t INJECT_QUEUE_DEPTH = 64;

// The deadline a value of KIV_INJECT_COMMIT_DEADLINE_MS gives: an unsigned
// decimal of milliseconds with an optional "+" (0 allowed: every injection
// faults at once); anything else, and no value, gives 5000 ms.
std::chrono::milliseconds parse_inject_commit_deadline(std::optional<std::string_view> value);
// The deadline from the environment, read anew at each call.
std::chrono::milliseconds inject_commit_deadline();

using SharedFloor = Guarded<term::InjectFloor>;

// One message on its way to the worker, with the connection that asked.
struct Injection {
  std::string envelope;  // the bytes as text, bad UTF-8 replaced by U+FFFD
  std::string endpoint;  // as the request named it
  ipc::ConnHandle requester;
};

// A session's translation: shared by the session record and the handlers
// that use it. Dropping the last handle closes `events`; the worker then
// shuts the program down and ends.
struct InjectHandle {
  channel::Sender<Injection> events;
  std::shared_ptr<SharedFloor> floor;
  std::shared_ptr<TranslationChild> child;
  std::shared_ptr<std::atomic<bool>> faulted;  // set once, never cleared
};

// Starts the translation program at `binary` for a session of `endpoint`,
// tells it the endpoint and this machine's name, and starts the worker over
// `input`. Nothing (and one "TRANSLATION_SPAWN_FAILED:" line) when the
// program cannot start: the session then injects raw.
std::shared_ptr<InjectHandle> start_translation(const std::string& endpoint, std::shared_ptr<InputWriter> input,
                                                const std::string& binary);

// Queues everything the floor holds into `input`, then releases the floor.
void flush_inject_floor(SharedFloor& floor, InputWriter& input);

// Marks the translation faulted and shuts its program down.
void translation_fault(std::atomic<bool>& faulted, TranslationChild& child, std::string_view reason);

// Offers operator bytes to the session's floor: true when the floor took
// them (an injection holds it); the caller queues them itself otherwise.
bool dispatch_input(const InjectHandle* translation, std::string_view bytes);

// Inject workers still running, process-wide.
std::size_t running_inject_workers();
// How long a stopping broker waits for them: a worker notices its session's
// end within 50 ms and gives its program 500 ms to exit before the kill.
inline constexpr std::chrono::milliseconds INJECT_WORKERS_GRACE{2000};

// "endpoint-input": the message for the endpoint's session, through its
// translation or raw; answered with "endpoint-injected" (see above).
HandlerResult handle_endpoint_input(BrokerState& state, ipc::EndpointInputCommand& request, const ipc::ConnHandle& conn);

}  // namespace kiv::broker
