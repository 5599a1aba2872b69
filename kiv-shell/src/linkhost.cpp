/*
 * Carries out the relink, cmd and drive actions on an owner's shell instance and reports each
 * result as an ActionAnswer. A peer's request enters at serve_link_request, is screened by
 * link_peer_refusal and goes on to run_action, which picks the operation by the action's name.
 * Each operation starts with resolve_shell, which pairs the instance record with its adapter's
 * shell section. Commands are checked, stamped with a key made from the parked link token and
 * spooled, while drives bypass the spool and go straight to a live slot. Launches made here hold
 * the instance's lock and follow a second look at the record, because the first was read without
 * it.
 */
#include "kiv/shell/linkhost.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/base/log.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/shell/drivehub.hpp"
#include "kiv/shell/instance.hpp"
#include "kiv/shell/linktoken.hpp"
#include "kiv/shell/shellchan.hpp"
#include "kiv/shell/shellspool.hpp"
#include "kiv/proto/endpoint.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::shell {
namespace {

using Kind = ShellLinkError::Kind;

// Leaves the hold empty. NeedsApproval is the one kind check_command builds by hand, because it
// has to carry the hold as well.
ShellLinkError link_error(Kind kind, std::string text = {}) { return ShellLinkError{kind, std::move(text), {}}; }

// A root given in the options wins over the store's own directory.
fs::path adapters_root(const LinkHostOptions& options) {
  return options.adapters_root ? *options.adapters_root : store::adapters_dir();
}

bool is_online(const store::ShellInfo& info) { return info.status == store::kShellOnline; }

// The same text serves twice, as the status and as the reply's detail. It is moved into the status
// first, so the reply has to copy it from there: the parameter no longer holds it by then.
ActionAnswer answer(ActionStatus::Kind kind, std::string text, std::string_view outcome) {
  ActionAnswer out{ActionStatus{kind, std::move(text)}, {}};
  out.reply = ShellLinkRecord::Reply{std::string(outcome), out.status.text};
  return out;
}

ActionAnswer ok(std::string text) { return answer(ActionStatus::Kind::Ok, std::move(text), kOutcomeOk); }

ActionAnswer bad_request(std::string text) {
  return answer(ActionStatus::Kind::BadRequest, std::move(text), kOutcomeFail);
}

// How the three actions answer an error.
ActionAnswer failed(const ShellLinkError& error) {
  // NoShell answers with a fixed text and an empty detail. A refused peer is answered through this
  // same case, so it reads exactly what it would read for an instance that does not exist.
  switch (error.kind) {
    case Kind::NoShell:
      return ActionAnswer{ActionStatus{ActionStatus::Kind::Failed, "no shell"},
                          ShellLinkRecord::Reply{std::string(kOutcomeNoShell), ""}};
    case Kind::NeedsApproval:
      // A NeedsApproval error without a hold still gets an answer, with nothing between the
      // parentheses.
      return answer(ActionStatus::Kind::Failed,
                    fmt::format("op needs approval on the shell's node ({}); approve there, then re-drive",
                                error.hold ? error.hold->ask.capability : std::string()),
                    kOutcomeNeedsApproval);
    default:
      return answer(ActionStatus::Kind::Failed, error.display(), kOutcomeFail);
  }
}

// ---- "cmd" ------------------------------------------------------------------------------------

// A command that passed every check: where it goes and its argument object.
struct CheckedCommand {
  ResolvedShell resolved;
  fs::path folder;
  std::string token;  // parked when the request arrived
  json::Json args;
};

// Runs the checks in a fixed order: instance and adapter, receipt, token, vocabulary, approval.
// The first that fails decides the error. Nothing is queued or launched in here, so a refused
// command leaves the spool as it was.
LinkResult<CheckedCommand> check_command(const fs::path& zezava, std::string_view owner,
                                         std::string_view shell_ref, std::string_view op,
                                         std::span<const std::string> args, const LinkHostOptions& options) {
  auto resolved = resolve_shell(zezava, owner, shell_ref, options);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (resolved->shell.command_receipt == runtime::CommandReceipt::Http) {
    return std::unexpected(link_error(Kind::ReceiptUnsupported));
  }
  auto folder = store::shell_path(zezava, owner, resolved->id);
  auto token = parked_link_token(folder);
  // Without a token there is no key to stamp the frame with. This also holds for an instance that
  // was launched once and then closed, because a close deletes the token file.
  if (!token) return std::unexpected(link_error(Kind::NoLink));
  // On success this yields the positional words as an object keyed by argument name, which becomes
  // the body of the frame.
  auto checked = vocab_check(resolved->shell, op, args);
  if (!checked) return std::unexpected(link_error(Kind::Vocab, std::move(checked.error())));
  // A returned hold means that the op waits for approval. Asking last means that only an op in the
  // vocabulary, with an acceptable number of arguments, comes this far.
  if (auto hold = act_gate(resolved->shell, op, owner)) {
    return std::unexpected(ShellLinkError{Kind::NeedsApproval, {}, std::move(*hold)});
  }
  return CheckedCommand{std::move(*resolved), std::move(folder), std::move(*token), std::move(*checked)};
}

// The token is a parameter of its own, although the command carries one: a wake between check and
// spooling parks a new token, and a frame stamped with the older one would not match it.
LinkResult<void> spool_command(const fs::path& zezava, std::string_view owner, std::string_view op,
                               const CheckedCommand& command, std::string_view token) {
  const auto frame = proto::stamp_frame(proto::link_key(token), shell_command_frame(owner, op, command.args));
  if (auto queued = enqueue_shell_frame(zezava, owner, command.resolved.id, frame); !queued) {
    return std::unexpected(link_error(Kind::Failed, std::move(queued.error())));
  }
  return {};
}

// True while the program a launch recorded for the instance still runs.
bool program_runs(const fs::path& folder) { return known_process(folder, kShellPidFile).has_value(); }

ActionAnswer run_cmd(const fs::path& zezava, std::string_view owner, std::string_view shell_ref,
                     std::span<const std::string> words, const LinkHostOptions& options) {
  // Needs at least one word, which run_action makes sure of. The words "open", "door" give the op
  // "open" and the single argument "door".
  const std::string& op = words.front();
  const auto args = words.subspan(1);
  auto command = check_command(zezava, owner, shell_ref, op, args, options);
  if (!command) return failed(command.error());
  // A reference into the checked command, which therefore must not be moved from before the last
  // use of the id.
  const std::string& id = command->resolved.id;

  // Wake a persistent shell that is down before its command is stamped: the
  // launch parks a fresh token, and the woken program must verify the frame.
  // A program that runs but has not bound yet keeps its token and its frame.
  // Whether it is down is decided under the instance's lock, so two commands
  // (or a command and a wake) that find it down at once launch it once.
  std::string woke;
  if (command->resolved.shell.persistent) {
    // The lock lasts to the end of this block. It covers the decision and the launch, and is
    // released before the frame is spooled and flushed.
    auto lock = InstanceLock::take(command->folder);
    if (!lock) return failed(link_error(Kind::Failed, std::move(lock.error())));
    const auto now = store::read_shell_info(command->folder);
    // An unreadable record launches nothing. A record that is not online is no proof that the
    // program is down either, since a launched program turns online only when it binds.
    if (now && !is_online(*now) && !program_runs(command->folder)) {
      // The held variant is needed here: launch_shell would try to take the lock that this block
      // already holds.
      auto launched = launch_shell_held(*lock, zezava, owner, id, command->resolved.info.adapter_name,
                                        command->resolved.shell, options.host);
      if (launched) {
        woke = fmt::format("; woke binary pid={}", *launched);
      } else {
        // A failed wake does not fail the command. The frame is still spooled below, and the
        // answer tells of both.
        woke = fmt::format("; wake failed: launch: {}", launched.error());
      }
    }
  }
  // Read again because a wake has replaced the token. If the file gives none now, the token seen
  // by the check is used.
  const auto token = parked_link_token(command->folder).value_or(command->token);
  if (auto spooled = spool_command(zezava, owner, op, *command, token); !spooled) return failed(spooled.error());

  // For op "open" on instance "lamp" after a wake this reads "spooled op=open at lamp; woke binary
  // pid=412"; without a wake the last part is empty.
  auto text = fmt::format("spooled op={} at {}{}", op, id, woke);
  if (command->resolved.shell.command_receipt == runtime::CommandReceipt::Stdin) {
    // A shell that takes commands on stdin needs its spool pushed to it. The frame is already
    // queued at this point, so a failed flush is reported as pending and the answer stays Ok.
    if (auto flushed = flush_shell_spool(zezava, owner, id, options.host.launcher)) {
      text += fmt::format("; {} frame(s) via stdin", *flushed);
    } else {
      text += fmt::format("; stdin pending: {}", flushed.error());
    }
  }
  return ok(std::move(text));
}

// The payload of a drive: the words after the drive type, joined by spaces.
std::string drive_payload(std::span<const std::string> words) {
  // Counting starts at 1 because word 0 is the drive type. The words "pose", "left", "arm" give
  // "left arm", and "pose" alone gives an empty payload. An empty word keeps its separator, so
  // "pose", "", "x" gives a space followed by "x".
  std::string payload;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (i > 1) payload += ' ';
    payload += words[i];
  }
  return payload;
}

std::string join(std::span<const std::string> items) { return fmt::format("{}", fmt::join(items, ", ")); }

}  // namespace

// What the text field means depends on the kind: the adapter's name for AdapterUnregistered, the
// whole message for Vocab and Failed. The other kinds do not use it.
std::string ShellLinkError::display() const {
  switch (kind) {
    case Kind::NoShell:
      return "no such instance for that owner";
    case Kind::AdapterUnregistered:
      return fmt::format("adapter {} is not registered/active", text);
    case Kind::ReceiptUnsupported:
      return "command_receipt=http is not implemented yet";
    case Kind::NoLink:
      return "no link token parked (never launched)";
    case Kind::Vocab:
    case Kind::Failed:
      return text;
    case Kind::AlreadyOnline:
      return "already online \u2014 relink is the online switch";
    case Kind::NeedsApproval:
      return fmt::format("op '{}' needs approval (ungranted)", hold ? hold->ask.capability : std::string());
  }
  // Reached only by a kind value outside the cases above. The switch has no default, which lets a
  // compiler that checks enum switches point out a kind added later.
  return text;
}

// ---- the record -------------------------------------------------------------------------------

json::Result<ShellLinkRecord> ShellLinkRecord::from_json(const json::Json& value) {
  // Reads the kind first, since it decides which fields are required. The same field reader then
  // collects the rest.
  auto f = json::Fields::open(value, "struct ShellLinkRecord");
  if (!f) return std::unexpected(f.error());
  std::string kind;
  f->required(kind, "kind");
  // Called only for its error: the 0 is a dummy result, and the check keeps a missing or mistyped
  // kind from being compared below.
  if (auto known = f->finish(0); !known) return std::unexpected(known.error());
  if (kind == "request") {
    Request request;
    f->required(request.owner, "owner");
    f->required(request.shell_ref, "shell_ref");
    f->required(request.action, "action");
    f->required(request.args, "args");
    f->required(request.op_id, "op_id");
    auto done = f->finish(std::move(request));
    if (!done) return std::unexpected(done.error());
    return ShellLinkRecord{std::move(*done)};
  }
  if (kind == "reply") {
    Reply reply;
    f->required(reply.outcome, "outcome");
    f->required(reply.detail, "detail");
    auto done = f->finish(std::move(reply));
    if (!done) return std::unexpected(done.error());
    return ShellLinkRecord{std::move(*done)};
  }
  // An unknown kind is an error, not an empty record, and the message repeats the word that was
  // received.
  return std::unexpected(json::Error{fmt::format("unknown shell-link record kind '{}'", kind)});
}

// Writes the same keys that from_json requires, so a field added to one has to be added to the
// other.
json::Json ShellLinkRecord::to_json() const {
  if (const auto* request = std::get_if<Request>(&value)) {
    return json::Json{{"kind", "request"},
                      {"owner", request->owner},
                      {"shell_ref", request->shell_ref},
                      {"action", request->action},
                      {"args", request->args},
                      {"op_id", request->op_id}};
  }
  // A record that holds no Request must hold a Reply; std::get would throw for anything else.
  const auto& reply = std::get<Reply>(value);
  return json::Json{{"kind", "reply"}, {"outcome", reply.outcome}, {"detail", reply.detail}};
}

// ---- operations -------------------------------------------------------------------------------

LinkResult<ResolvedShell> resolve_shell(const fs::path& zezava, std::string_view owner,
                                        std::string_view shell_ref, const LinkHostOptions& options) {
  auto found = store::find_shell(zezava, owner, shell_ref);
  if (!found) return std::unexpected(link_error(Kind::NoShell));
  auto adapter = runtime::resolve(adapters_root(options), found->info.adapter_name);
  // Three cases share one error: the adapter does not resolve, it is of another kind, or its
  // manifest has no shell section. Past this test the section can be dereferenced.
  if (!adapter || adapter->manifest.adapter.kind != runtime::AdapterKind::Shell || !adapter->manifest.shell) {
    return std::unexpected(link_error(Kind::AdapterUnregistered, found->info.adapter_name));
  }
  // The info handed out is the record as it stood at the lookup. Whoever launches on the strength
  // of its status has to read it again under the lock.
  return ResolvedShell{std::move(found->name), std::move(found->info), std::move(*adapter->manifest.shell)};
}

// Starts the program of an instance that is not online and returns its id and pid. The record is
// not turned online here; that happens when the program binds with its token. Unlike a command's
// wake, this does not spare a program that runs but has not bound: the launch ends it and starts a
// new one.
LinkResult<std::pair<std::string, std::uint32_t>> relink(const fs::path& zezava, std::string_view owner,
                                                         std::string_view shell_ref,
                                                         const LinkHostOptions& options) {
  auto resolved = resolve_shell(zezava, owner, shell_ref, options);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (is_online(resolved->info)) return std::unexpected(link_error(Kind::AlreadyOnline));
  // Looked at again under the lock: a bind in between made it online.
  const auto folder = store::shell_path(zezava, owner, resolved->id);
  auto lock = InstanceLock::take(folder);
  if (!lock) return std::unexpected(link_error(Kind::Failed, fmt::format("launch: {}", lock.error())));
  // Only a readable record that says online stops the launch; an unreadable one does not.
  if (const auto now = store::read_shell_info(folder); now && is_online(*now)) {
    return std::unexpected(link_error(Kind::AlreadyOnline));
  }
  auto pid = launch_shell_held(*lock, zezava, owner, resolved->id, resolved->info.adapter_name, resolved->shell,
                               options.host);
  if (!pid) return std::unexpected(link_error(Kind::Failed, fmt::format("launch: {}", pid.error())));
  return std::pair{std::move(resolved->id), *pid};
}

// Checks and queues a command but neither wakes the shell nor flushes its spool, unlike run_cmd.
// The shell section goes back with the id, so the caller can see how this shell receives commands.
LinkResult<std::pair<std::string, runtime::Shell>> prepare_command(const fs::path& zezava, std::string_view owner,
                                                                   std::string_view shell_ref, std::string_view op,
                                                                   std::span<const std::string> args,
                                                                   const LinkHostOptions& options) {
  auto command = check_command(zezava, owner, shell_ref, op, args, options);
  if (!command) return std::unexpected(std::move(command.error()));
  if (auto spooled = spool_command(zezava, owner, op, *command, command->token); !spooled) {
    return std::unexpected(std::move(spooled.error()));
  }
  return std::pair{std::move(command->resolved.id), std::move(command->resolved.shell)};
}

// Decides what a drive would do without sending anything. The type is checked before the status,
// so a type outside the vocabulary is an error even when the shell is offline and the drive would
// be dropped.
LinkResult<DrivePrep> prepare_drive(const fs::path& zezava, std::string_view owner, std::string_view shell_ref,
                                    std::string_view drive_type, std::string_view payload,
                                    const LinkHostOptions& options) {
  auto resolved = resolve_shell(zezava, owner, shell_ref, options);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto& types = resolved->shell.drive.types;
  if (std::find(types.begin(), types.end(), drive_type) == types.end()) {
    return std::unexpected(link_error(
        Kind::Vocab, fmt::format("unknown drive-type '{}' \u2014 the shell's drive vocabulary is [{}]", drive_type,
                                 join(types))));
  }
  // An offline shell is a normal result, not an error, and needs no token.
  if (!is_online(resolved->info)) return DrivePrep{DrivePrep::DroppedOffline{std::move(resolved->id)}};
  auto token = parked_link_token(store::shell_path(zezava, owner, resolved->id));
  if (!token) return std::unexpected(link_error(Kind::NoLink));
  auto frame = drive_frame(owner, drive_type, payload);
  // Frame and token travel separately. Nothing is stamped here, unlike a command, and drive_write
  // is given both.
  return DrivePrep{DrivePrep::Deliver{std::move(resolved->id), std::move(*token), std::move(frame)}};
}

// Prepares the drive and writes it to the slot. The outcome's first field tells the two good
// endings apart: true for a drive dropped because the shell is offline, false for one that was
// written.
LinkResult<DriveOutcome> run_drive(const fs::path& zezava, std::string_view owner, std::string_view shell_ref,
                                   std::string_view drive_type, std::string_view payload,
                                   const LinkHostOptions& options) {
  auto prepared = prepare_drive(zezava, owner, shell_ref, drive_type, payload, options);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto* dropped = std::get_if<DrivePrep::DroppedOffline>(&prepared->value)) {
    return DriveOutcome{true, std::move(dropped->id), std::string(drive_type)};
  }
  auto& deliver = std::get<DrivePrep::Deliver>(prepared->value);
  const auto socket = options.drive_socket ? *options.drive_socket : ipc::drive_socket_name();
  if (auto sent = drive_write(socket, owner, deliver.id, deliver.token, deliver.frame); !sent) {
    return std::unexpected(link_error(Kind::Failed, fmt::format("drive slot write: {}", sent.error().message)));
  }
  return DriveOutcome{false, std::move(deliver.id), std::string(drive_type)};
}

// The op id plays no part in the work; it only shows up in the answer to an unknown action.
ActionAnswer run_action(const fs::path& zezava, std::string_view owner, std::string_view shell_ref,
                        std::string_view action, std::span<const std::string> args, std::string_view op_id,
                        const LinkHostOptions& options) {
  if (action == kRelinkAction) {
    auto relinked = relink(zezava, owner, shell_ref, options);
    if (relinked) return ok(fmt::format("relinked {} pid={} (online at bind)", relinked->first, relinked->second));
    // Relinking a shell that is already up counts as success, so a repeated request gets an Ok
    // answer.
    if (relinked.error().kind == Kind::AlreadyOnline) return ok("already online");
    return failed(relinked.error());
  }
  if (action == kCmdAction) {
    // Also guards run_cmd, which takes the first word without looking.
    if (args.empty()) return bad_request("cmd action needs <op> [args\u2026]");
    return run_cmd(zezava, owner, shell_ref, args, options);
  }
  if (action == kDriveAction) {
    // Guards args.front() below. A drive type with no further words passes and is sent with an
    // empty payload.
    if (args.empty()) return bad_request("drive action needs <drive-type> <payload>");
    auto driven = run_drive(zezava, owner, shell_ref, args.front(), drive_payload(args), options);
    if (!driven) return failed(driven.error());
    if (driven->dropped) {
      return ok(fmt::format("dropped {} type={} (shell offline \u2014 drive never spools or wakes)", driven->id,
                            driven->drive_type));
    }
    return ok(fmt::format("drove {} type={} (live slot, latest-wins)", driven->id, driven->drive_type));
  }
  return bad_request(fmt::format("unknown shell-link action {} (op {})", action, op_id));
}

// ---- requests from peers ----------------------------------------------------------------------

LinkPeerView link_peer_view() {
  // Gathers all that link_peer_refusal compares a peer with, so the check itself reads nothing
  // from disk.
  return LinkPeerView{lifecycle::own_node_id_if_present(),
                      lifecycle::load_registry_snapshots(lifecycle::registry_snapshot_dir())};
}

// Returns nothing when the peer may go on, else the reason, which is meant for the log. The owner
// and the shell reference come from the peer, so their form is checked before either is used in a
// lookup.
std::optional<std::string> link_peer_refusal(const LinkPeer& peer, std::string_view owner,
                                             std::string_view shell_ref, const LinkPeerView& view) {
  if (!proto::validate_endpoint_id(owner)) return "owner is no endpoint id";
  if (shell_ref.size() > kMaxShellRefBytes || !store::is_plain_shell_name(shell_ref)) {
    return "shell reference is no plain name";
  }
  // The test for empty matters: with no own id, a peer whose node is empty would otherwise compare
  // equal and pass.
  if (!view.own_node.empty() && peer.node == view.own_node) return std::nullopt;
  for (const auto& subnet : peer.admitted) {
    const auto snapshot = view.snapshots.find(subnet);
    // An admitted subnet without a snapshot vouches for nothing, and the search goes on with the
    // next.
    if (snapshot == view.snapshots.end()) continue;
    // The owner must be listed on the peer's own node in a subnet the peer is admitted to. If a
    // peer is admitted to subnet A only, a matching row in subnet B does not count.
    for (const auto& row : snapshot->second.instances(owner)) {
      if (row.node == peer.node) return std::nullopt;
    }
  }
  return "peer hosts no such owner in an admitted subnet";
}

ActionAnswer serve_link_request(const fs::path& zezava, const ShellLinkRecord::Request& request,
                                const LinkPeer& peer, const LinkPeerView& view, const LinkHostOptions& options) {
  // The log gets the real reason, while the peer gets the answer for a missing shell and cannot
  // tell the two apart.
  if (auto refusal = link_peer_refusal(peer, request.owner, request.shell_ref, view)) {
    log::line(fmt::format("{}:{}", kLinkRefusedTag, peer.node), *refusal);
    return failed(link_error(Kind::NoShell));
  }
  return run_action(zezava, request.owner, request.shell_ref, request.action, request.args, request.op_id,
                    options);
}

}  // namespace kiv::shell
