/*
 * Stores notifications, delivers them to an endpoint and later repeats them to endpoints that have
 * not seen them. raise_notif writes the row and passes it to first_fire, which picks a target in
 * the row's subnet; resurface walks the undismissed rows afterwards. Both deliver through
 * deliver_and_mark, which updates the seen set and surfaced time that resurface reads to hold rows
 * back, and then starts the commands of attached shells. Update, rollback and escalation notices
 * go through raise_notif with their own bodies, and answer_escalation parses such a body back from
 * the row to change the grants.
 */
#include "kiv/feeds/notif.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/proto/event.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/runtime/template.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/shellinfo.hpp"
#include "kiv/store/subnet.hpp"

#ifndef KIV_CHANGELOG_URL
// A fallback for builds that do not define the macro themselves; changelog_url returns whichever
// value is in force.
#define KIV_CHANGELOG_URL "https://example.invalid/kiv/releases"
#endif

namespace kiv::feeds {

namespace {

// The order matters: notif_template_vars picks these names by position and pairs them with id,
// sender, subnet and body. Swapping two entries would hand commands the wrong values.
constexpr std::string_view kNotifVars[] = {"notif_id", "notif_from", "notif_subnet", "notif_body"};

// Programs that read their arguments as a program of their own: handing
// them notification text would run that text.
constexpr std::string_view kInterpreters[] = {"sh",   "bash", "dash", "zsh",     "ksh",
                                              "csh",  "tcsh", "fish", "busybox", "env",
                                              "cmd",  "powershell", "pwsh"};

std::string store_error(std::string_view prefix, const store::DbError& error) {
  return fmt::format("{}{}", prefix, error.message);
}

// The text with every control character other than tab, line feed and
// carriage return written as "\u{hex}": C0 controls, DEL and the C1 range
// (the store holds only UTF-8, where C1 is 0xC2 0x80..0x9F).
std::string visible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative, pass the
    // "below 0x20" test and break up ordinary UTF-8 text.
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string quoted_id(const std::string& id) { return text::debug_quote(id); }

// Hands the frame to the endpoint, marks the row seen by it and surfaced at
// `now_ms`, then lets its shells render it.
std::expected<msg::DeliverOutcome, std::string> deliver_and_mark(store::NotifStore& store,
                                                                 const store::NotifRow& row,
                                                                 std::string_view endpoint,
                                                                 const fs::path& perches,
                                                                 std::uint64_t now_ms) {
  // Delivery comes before the marks, so a row is not recorded as seen without having been handed
  // over. When a mark fails, the caller gets an error although the frame has already gone out, and
  // the shells are not started.
  const auto delivery = msg::deliver_local(endpoint, row.from_id, notify_frame(row), perches);
  if (auto seen = store::mark_seen(store, row.notif_id, endpoint); !seen) {
    return std::unexpected(store_error("mark seen: ", seen.error()));
  }
  if (auto surfaced = store::mark_surfaced(store, row.notif_id, now_ms); !surfaced) {
    return std::unexpected(store_error("touch surfaced: ", surfaced.error()));
  }
  (void)render_shell_notifs(perches, endpoint, row);
  return delivery;
}

// The base name of a program as an interpreter test sees it: the last path
// element, lower case, without a ".exe".
std::string program_base(std::string_view program) {
  // Both separators are accepted on every platform, so "C:\bin\Bash.EXE" is cut to "Bash.EXE",
  // lowered to "bash.exe" and ends as "bash". A program without a separator is taken whole.
  const auto cut = program.find_last_of("/\\");
  std::string base(cut == std::string_view::npos ? program : program.substr(cut + 1));
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  // The length test keeps a program named just ".exe" from becoming an empty name.
  if (base.size() > 4 && base.ends_with(".exe")) base.resize(base.size() - 4);
  return base;
}

// Looks for the name in its braces anywhere inside the piece: "--text={notif_body}" matches, a
// bare "notif_body" does not.
bool names_notif_var(std::string_view piece) {
  return std::any_of(std::begin(kNotifVars), std::end(kNotifVars), [&](std::string_view var) {
    return piece.find(fmt::format("{{{}}}", var)) != std::string_view::npos;
  });
}

std::expected<RaisedNotif, std::string> raise_notice(std::string_view kind, std::string body,
                                                     const NoticeContext& context) {
  return raise_notif(context.store, context.id_prefix, context.epoch, context.subnet, kind,
                     kUpdateSender, body, context.snapshot, context.perches, context.now_ms);
}

}  // namespace

// ---- outcomes ---------------------------------------------------------------------------------

std::string debug_text(const FireOutcome& outcome) {
  if (const auto* fired = std::get_if<Fired>(&outcome)) {
    return fmt::format("Fired {{ to: {}, delivery: {} }}", quoted_id(fired->to),
                       msg::to_string(fired->delivery));
  }
  if (const auto* remote = std::get_if<RemoteTarget>(&outcome)) {
    return fmt::format("RemoteTarget {{ to: {}, node: {} }}", quoted_id(remote->to),
                       quoted_id(remote->node));
  }
  return "NoTarget";
}

std::string debug_text(const ResurfaceOutcome& outcome) {
  if (const auto* s = std::get_if<Surfaced>(&outcome)) {
    return fmt::format("Surfaced {{ notif_id: {}, delivery: {} }}", quoted_id(s->notif_id),
                       msg::to_string(s->delivery));
  }
  if (const auto* s = std::get_if<SuppressedSeen>(&outcome)) {
    return fmt::format("SuppressedSeen {{ notif_id: {} }}", quoted_id(s->notif_id));
  }
  if (const auto* s = std::get_if<SuppressedWindow>(&outcome)) {
    return fmt::format("SuppressedWindow {{ notif_id: {} }}", quoted_id(s->notif_id));
  }
  // The last alternative is taken with std::get, which throws on a mismatch, so a new outcome type
  // needs its own branch above.
  return fmt::format("HiddenInSubnet {{ notif_id: {} }}",
                     quoted_id(std::get<HiddenInSubnet>(outcome).notif_id));
}

// ---- raise and first fire ---------------------------------------------------------------------

bool endpoint_visible_in(const VisibilitySnapshot& snapshot, std::string_view endpoint,
                         std::string_view subnet) {
  return snapshot.endpoint_visible_in(endpoint, subnet);
}

// Sender, id, subnet and body all pass through visible_controls, so an escape sequence in a
// notification arrives as readable text and does not act on a terminal. The stored row keeps its
// original bytes; just the frame differs.
std::string notify_frame(const store::NotifRow& row) {
  const std::string from = visible_controls(row.from_id);
  const std::string id = visible_controls(row.notif_id);
  const std::string subnet = visible_controls(row.subnet);
  return proto::render_event(kNotifyEventType, {{"from", from}, {"notif_id", id}, {"subnet", subnet}},
                             visible_controls(row.body));
}

std::expected<RaisedNotif, std::string> raise_notif(store::NotifStore& store, std::string_view id_prefix,
                                                    store::EpochCounter& epoch, std::string_view subnet,
                                                    std::string_view kind, std::string_view from_id,
                                                    std::string_view body,
                                                    const VisibilitySnapshot& snapshot,
                                                    const fs::path& perches, std::uint64_t now_ms) {
  // The row is stored before a target is looked for. If first_fire then fails, the caller gets an
  // error but the row remains, and resurface can still pick it up while it is undismissed.
  auto row = store::create_notif(store, id_prefix, epoch, subnet, kind, from_id, body);
  if (!row) return std::unexpected(store_error("notif produce: ", row.error()));
  auto outcome = first_fire(store, *row, snapshot, perches, now_ms);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return RaisedNotif{std::move(*row), std::move(*outcome)};
}

std::expected<FireOutcome, std::string> first_fire(store::NotifStore& store, const store::NotifRow& row,
                                                   const VisibilitySnapshot& snapshot,
                                                   const fs::path& perches, std::uint64_t now_ms) {
  // Reads this node's id and the registry snapshots anew for the call; first_fire_with takes them
  // as arguments and holds the actual decision.
  return first_fire_with(store, row, snapshot, perches, lifecycle::own_node_id_if_present(),
                         lifecycle::load_registry_snapshots(lifecycle::registry_snapshot_dir()), now_ms);
}

std::expected<FireOutcome, std::string> first_fire_with(store::NotifStore& store, const store::NotifRow& row,
                                                        const VisibilitySnapshot& snapshot,
                                                        const fs::path& perches, std::string_view own_node,
                                                        const lifecycle::RegistrySnapshots& snapshots,
                                                        std::uint64_t now_ms) {
  const auto winner = lifecycle::mra_in_subnet(perches, snapshots, own_node, snapshot, row.subnet);
  // Having no target is a normal result, not an error: the row is stored but neither delivered nor
  // marked.
  if (!winner) return NoTarget{};
  // A winner without a perch is reported with its node and not delivered to from here. The row's
  // seen set and surfaced time stay as they were.
  if (!winner->perch) return RemoteTarget{winner->endpoint, winner->node};
  auto delivery = deliver_and_mark(store, row, winner->endpoint, perches, now_ms);
  if (!delivery) return std::unexpected(std::move(delivery.error()));
  return Fired{winner->endpoint, *delivery};
}

// ---- resurfacing -------------------------------------------------------------------------------

std::expected<std::vector<ResurfaceOutcome>, std::string> resurface(store::NotifStore& store,
                                                                    std::string_view endpoint,
                                                                    const VisibilitySnapshot& snapshot,
                                                                    const fs::path& perches,
                                                                    std::uint64_t now_ms,
                                                                    std::uint64_t window_ms) {
  // The checks run in the order hidden, seen, window, and the first that applies gives the row its
  // outcome. A store error ends the whole pass and drops the outcomes gathered so far, though rows
  // delivered before it stay delivered and marked.
  std::vector<ResurfaceOutcome> outcomes;
  for (const store::SubnetRecord& subnet : snapshot.subnets.subnets) {
    auto rows = store::list_undismissed(store, subnet.name);
    if (!rows) return std::unexpected(store_error("undismissed: ", rows.error()));
    if (rows->empty()) continue;
    // Visibility depends on the endpoint and subnet but not on the row, so one lookup serves all
    // rows of the subnet.
    const bool visible = endpoint_visible_in(snapshot, endpoint, subnet.name);
    for (const store::NotifRow& row : *rows) {
      if (!visible) {
        outcomes.emplace_back(HiddenInSubnet{row.notif_id});
        continue;
      }
      // Seen is kept per endpoint, so a row that one endpoint has received can still surface at
      // another.
      if (row.seen.contains(std::string(endpoint))) {
        outcomes.emplace_back(SuppressedSeen{row.notif_id});
        continue;
      }
      // The surfaced time belongs to the row, not to an endpoint, so delivery to one endpoint
      // holds the row back from the others for a while. With a window of 60000 and a last time of
      // 1000000, a call at 1030000 gives 30000 and is suppressed, while 1060000 gives 60000 and
      // delivers. A clock that stepped back counts as 0 elapsed instead of wrapping to a huge
      // unsigned number.
      const std::uint64_t elapsed = now_ms > row.last_surfaced_ms ? now_ms - row.last_surfaced_ms : 0;
      if (elapsed < window_ms) {
        outcomes.emplace_back(SuppressedWindow{row.notif_id});
        continue;
      }
      auto delivery = deliver_and_mark(store, row, endpoint, perches, now_ms);
      if (!delivery) return std::unexpected(std::move(delivery.error()));
      outcomes.emplace_back(Surfaced{row.notif_id, *delivery});
    }
  }
  return outcomes;
}

// Binds resurface to the home's own directory. The visibility snapshot is taken inside the
// callback, so each call sees the current settings. The result is discarded, so a store error does
// not reach whoever runs the callback.
lifecycle::Resurface home_resurface() {
  return [](store::NotifStore& store, std::string_view agent, std::uint64_t now_ms, std::uint64_t window_ms) {
    (void)resurface(store, agent, visibility_snapshot(), store::zezava_dir(), now_ms, window_ms);
  };
}

// ---- shell notification commands -----------------------------------------------------------------

runtime::Variables notif_template_vars(const store::NotifRow& row) {
  // The values go in as stored, without the escaping that notify_frame applies.
  return runtime::Variables{
      {std::string(kNotifVars[0]), row.notif_id},
      {std::string(kNotifVars[1]), row.from_id},
      {std::string(kNotifVars[2]), row.subnet},
      {std::string(kNotifVars[3]), row.body},
  };
}

// Judges the template before any value is filled in; nullopt means there is no objection. An empty
// template also passes, since it has no program to judge.
std::optional<std::string_view> notif_command_refusal(std::string_view command_template) {
  const auto pieces = runtime::split_command(command_template);
  if (pieces.empty()) return std::nullopt;
  // A program named by a value would be chosen by whoever wrote the text.
  if (names_notif_var(pieces.front())) return kProgramFromTextRefusal;
  // Reduced to its base name so that a full path, upper case or ".exe" does not hide an
  // interpreter from the list.
  const std::string base = program_base(pieces.front());
  const bool interpreter = std::any_of(std::begin(kInterpreters), std::end(kInterpreters),
                                       [&](std::string_view name) { return base == name; });
  if (!interpreter) return std::nullopt;
  // The search starts after the program, and the empty check above makes begin() + 1 valid. "sh -c
  // {notif_body}" is refused here, while "sh show.sh" passes because it names no notification
  // value.
  const bool names_text = std::any_of(pieces.begin() + 1, pieces.end(), [](const std::string& piece) {
    return names_notif_var(piece);
  });
  if (names_text) return kInterpreterRefusal;
  return std::nullopt;
}

std::expected<std::uint32_t, std::string> spawn_notif_command(const runtime::AdapterLauncher& launcher,
                                                              const store::NotifRow& row) {
  const auto vars = notif_template_vars(row);
  // An argument ends at its first NUL: the program would get other text.
  for (const auto& [key, value] : vars) {
    // Checked for all four values before anything is started, whether or not the command uses
    // them.
    if (value.find('\0') != std::string::npos) return std::unexpected(std::string(kNulValueRefusal));
  }
  auto pid = launcher.spawn_detached_pid(kNotifRole, vars);
  if (!pid) return std::unexpected(pid.error().message());
  return *pid;
}

std::size_t render_shell_notifs(const fs::path& perches, std::string_view endpoint,
                                const store::NotifRow& row) {
  const auto shells = store::list_shells(perches, endpoint);
  if (shells.empty()) return 0;
  // A set, so that several shells of the same adapter lead to one command per row and not one per
  // shell.
  std::set<std::string, std::less<>> attached;
  for (const auto& shell : shells) attached.insert(shell.info.adapter_name);

  std::size_t count = 0;
  for (const runtime::RegisteredAdapter& adapter : runtime::list_active(store::adapters_dir())) {
    if (adapter.record.kind != runtime::AdapterKind::Shell) continue;
    if (!attached.contains(adapter.record.name)) continue;
    const auto& role = adapter.manifest.session.notif;
    if (!role) continue;
    // Starts out as a success holding 0, so both branches below have to assign it before it is
    // tested.
    std::expected<std::uint32_t, std::string> started;
    // The refusal is tested at each rendering, right before the spawn, so a refused command takes
    // the same logged path as one that failed to start.
    if (auto refusal = notif_command_refusal(role->command)) {
      started = std::unexpected(std::string(*refusal));
    } else {
      // The manifest alone: the program is resolved as without a source folder.
      started = spawn_notif_command(runtime::AdapterRuntime(adapter.manifest), row);
    }
    // A failure is logged below and the loop moves on, so one broken adapter does not keep the
    // others from rendering. The count covers just the commands that started.
    if (started) {
      ++count;
      continue;
    }
    log::raw(fmt::format("{}:{}:{}: {}", kNotifShellRenderDropTag, row.notif_id, adapter.record.name,
                         started.error()));
  }
  return count;
}

// ---- update and rollback notices ---------------------------------------------------------------------

std::string_view changelog_url() { return KIV_CHANGELOG_URL; }

std::string update_available_body(std::string_view version) {
  return fmt::format(
      "An kiv-core update {} is available.\nThe changelog can be viewed at: {}\nRun kiv update apply to "
      "install.",
      version, changelog_url());
}

std::string rollback_body(std::uint64_t quarantined, std::uint64_t running) {
  // The first line has to stand alone, because notify_rollback_in_home logs the text up to the
  // first line feed when there is no subnet to notify. For 8 and 7 it says that v8 failed to come
  // up and was rolled back to v7.
  return fmt::format(
      "update v{} failed to come up \u2014 rolled back to v{}, quarantined\n"
      "the daemon is healthy on the previous version (auto-rollback)",
      quarantined, running);
}

std::expected<std::optional<RaisedNotif>, std::string> notify_update_available(
    const trust::ConsentDecision& decision, std::string_view version, const NoticeContext& context) {
  // An approved update needs no question, so nothing is stored and the empty optional tells the
  // caller this was not a failure.
  if (std::holds_alternative<trust::AutoApproved>(decision)) return std::optional<RaisedNotif>{};
  auto raised = raise_notice(kConsentKind, update_available_body(version), context);
  if (!raised) return std::unexpected(std::move(raised.error()));
  return std::optional<RaisedNotif>(std::move(*raised));
}

std::expected<RaisedNotif, std::string> notify_rollback(std::uint64_t quarantined, std::uint64_t running,
                                                        const NoticeContext& context) {
  return raise_notice(kRollbackKind, rollback_body(quarantined, running), context);
}

std::expected<std::optional<RaisedNotif>, std::string> notify_rollback_in_home(std::uint64_t quarantined,
                                                                               std::uint64_t running) {
  const std::string body = rollback_body(quarantined, running);
  const auto snapshot = visibility_snapshot();
  // A notification row belongs to a subnet, so without one the notice goes to the log and the call
  // still succeeds with an empty result. This is tested before the node id and the store, which
  // are not needed in that case.
  if (snapshot.subnets.subnets.empty()) {
    log::raw(fmt::format("{}:{}", kUpdateNotifNoSubnetTag, body.substr(0, body.find('\n'))));
    return std::optional<RaisedNotif>{};
  }
  // The node id becomes the id prefix of the row, so an empty one is an error here and the store
  // is not opened.
  const std::string node = lifecycle::own_node_id_if_present();
  if (node.empty()) return std::unexpected(std::string("no node key to number the notification"));
  auto store = store::open_node_notifs();
  if (!store) return std::unexpected(store_error("notif store: ", store.error()));
  auto epoch = store::read_node_epoch();
  // The first subnet of the snapshot receives the notice; front() is valid because the empty list
  // returned above. The context refers to the store and epoch counter held here, so it must not
  // outlive this call.
  const NoticeContext context{*store,   node,    epoch, snapshot.subnets.subnets.front().name,
                              snapshot, store::zezava_dir(), platform::now_ms()};
  auto raised = notify_rollback(quarantined, running, context);
  if (!raised) return std::unexpected(std::move(raised.error()));
  return std::optional<RaisedNotif>(std::move(*raised));
}

// ---- the psyche relay's service ------------------------------------------------------------------------

hosting::RaiseNotifFn raise_notif_fn() {
  return [](store::NotifStore& store, std::string_view node_id, store::EpochCounter& epoch,
            std::string_view subnet, std::string_view kind, std::string_view from_id, std::string_view body,
            const hosting::VisibilitySnapshot& visibility, const fs::path& zezava,
            std::uint64_t now_ms) -> std::expected<RaisedNotif, std::string> {
    // Rebuilds the hosting layer's snapshot in the type raise_notif expects. Name and
    // hide_new_endpoints are the two record fields carried over; the rest keep their defaults, so
    // code reached from here must not rely on them.
    VisibilitySnapshot snapshot;
    for (const auto& [name, hide] : visibility.subnets) {
      store::SubnetRecord record;
      record.name = name;
      record.hide_new_endpoints = hide;
      snapshot.subnets.subnets.push_back(std::move(record));
    }
    snapshot.visibility = visibility.visibility;
    return raise_notif(store, node_id, epoch, subnet, kind, from_id, body, snapshot, zezava, now_ms);
  };
}

// ---- capability escalation --------------------------------------------------------------------

std::expected<RaisedNotif, std::string> raise_escalation(const trust::EscalationAsk& ask,
                                                         store::NotifStore& store, std::string_view own_node,
                                                         store::EpochCounter& epoch, std::string_view subnet,
                                                         const VisibilitySnapshot& snapshot,
                                                         const fs::path& perches, std::uint64_t now_ms) {
  // Rendered before the store is touched, so an ask that cannot be rendered leaves no row behind.
  // answer_escalation parses this same text back, so the rendered and parsed forms have to stay in
  // step.
  auto body = trust::render_escalation_ask(ask);
  if (!body) return std::unexpected(body.error().message());
  return raise_notif(store, own_node, epoch, subnet, trust::kConsentKind, ask.agent, *body, snapshot, perches,
                     now_ms);
}

std::expected<std::optional<trust::EscalationAsk>, std::string> answer_escalation(
    const store::NotifRow& row, std::string_view own_node, trust::EscalationAnswer answer,
    const fs::path& grants) {
  const std::string_view id = row.notif_id;
  // Splits at the last colon because the node id may contain colons itself: "node:a:17" gives the
  // prefix "node:a".
  const auto colon = id.rfind(':');
  // The row must be a consent row numbered by this node. Without the npos test, an id with no
  // colon that equals own_node would pass, since substr would return all of it.
  if (row.kind != trust::kConsentKind || colon == std::string_view::npos || id.substr(0, colon) != own_node) {
    return std::nullopt;
  }
  auto ask = trust::parse_escalation_ask(row.body);
  // A consent row whose body does not parse as an ask is not an escalation. It gives the same
  // empty result as a foreign row, and the grants are left alone.
  if (!ask) return std::nullopt;
  auto applied = trust::apply_escalation_answer_at(grants, *ask, answer);
  // An error here means the answer matched an ask but could not be applied, which a caller can
  // tell apart from the empty result for a row that was not one.
  if (!applied) return std::unexpected(std::move(applied.error()));
  return ask;
}

}  // namespace kiv::feeds
