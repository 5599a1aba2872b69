/*
 * Keeps the latest digest of each endpoint in memory, sends its changes to subscribers, and
 * renders a digest as plain text. A publish compares the new digest with the held one; only a
 * difference raises the sequence number and sends out the turns from the first changed one on. A
 * subscriber starts from the snapshot it is given and applies the deltas to it in order.
 * Publishing, subscribing and reading share one lock, which the slot helpers expect to be held
 * already. Rendering keeps no state and takes no lock.
 */
#include "kiv/hosting/digesthub.hpp"

#include <utility>
#include <variant>

#include "kiv/base/text.hpp"
#include "kiv/hosting/digest.hpp"

namespace kiv::hosting {

DigestHub::Slot& DigestHub::slot(std::string_view endpoint_id) {
  auto it = slots_.find(endpoint_id);
  if (it == slots_.end()) it = slots_.emplace(std::string(endpoint_id), Slot{}).first;
  return it->second;
}

const DigestHub::Slot* DigestHub::find(std::string_view endpoint_id) const {
  auto it = slots_.find(endpoint_id);
  return it == slots_.end() ? nullptr : &it->second;
}

// The snapshot is read under the same lock that registers the sender, so no publish can fall
// between them: the first delta carries the snapshot's number plus one.
DigestSubscription DigestHub::subscribe(std::string_view endpoint_id) {
  auto [sender, receiver] = channel::unbounded<DigestDelta>();
  std::lock_guard guard(lock_);
  Slot& s = slot(endpoint_id);
  s.subscribers.push_back(std::move(sender));
  return {s.digest, s.seq, std::move(receiver)};
}

PublishedDigest DigestHub::publish(std::string_view endpoint_id, term::Digest digest) {
  std::lock_guard guard(lock_);
  Slot& s = slot(endpoint_id);
  if (digest == s.digest) return {s.digest, s.seq};

  // Measured before the held digest is replaced. Held turns A B C and new turns A B D E give 2 and
  // the tail D E; new turns A B give 2 and an empty tail, so a receiver must cut to `from` before
  // it appends.
  const std::size_t from = common_prefix_len(s.digest.turns, digest.turns);
  ++s.seq;
  s.digest = std::move(digest);
  const std::vector<term::Turn> tail(s.digest.turns.begin() + static_cast<std::ptrdiff_t>(from),
                                     s.digest.turns.end());
  // A subscriber whose receiver is gone is dropped; the others keep their order.
  std::erase_if(s.subscribers, [&](const channel::Sender<DigestDelta>& subscriber) {
    return !subscriber.send(DigestDelta{s.seq, from, tail});
  });
  return {s.digest, s.seq};
}

std::optional<PublishedDigest> DigestHub::latest(std::string_view endpoint_id) const {
  std::lock_guard guard(lock_);
  const Slot* s = find(endpoint_id);
  if (s == nullptr) return std::nullopt;
  return PublishedDigest{s->digest, s->seq};
}

// Subscribers leave the list only during a publish that changes the digest, so one whose receiver
// has gone may still be counted.
std::size_t DigestHub::subscriber_count(std::string_view endpoint_id) const {
  std::lock_guard guard(lock_);
  const Slot* s = find(endpoint_id);
  return s == nullptr ? 0 : s->subscribers.size();
}

namespace {

// The text on one line: split at every run of white space, line breaks
// included, and joined with one space.
void append_one_line(std::string& out, std::string_view text) {
  // White space is only remembered, and written once the next visible character comes, so none is
  // left at either end: " a \n b " becomes "a b".
  bool gap = false;
  bool any = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(text, pos);
    if (text::is_unicode_whitespace(c)) {
      gap = true;
      continue;
    }
    if (gap && any) out += ' ';
    gap = false;
    any = true;
    out.append(text.substr(start, pos - start));
  }
}

std::string one_line(std::string_view text) {
  std::string out;
  append_one_line(out, text);
  return out;
}

struct EntryLine {
  std::string& out;

  void operator()(const term::DigestEntry::Agent& agent) const {
    std::string line = one_line(agent.text);
    if (line.empty()) return;
    out += "  ";
    out += line;
    out += '\n';
  }
  void operator()(const term::DigestEntry::ToolSprint& sprint) const {
    out += "  used: ";
    for (std::size_t i = 0; i < sprint.uses.size(); ++i) {
      const term::ToolUse& use = sprint.uses[i];
      if (i > 0) out += ", ";
      out += use.name;
      if (!use.arg.empty()) {
        out += '(';
        out += use.arg;
        out += ')';
      }
    }
    out += '\n';
  }
  void operator()(const term::Boundary& boundary) const {
    out += "\u2500\u2500 /";
    out += boundary.kind;
    out += " \u2500\u2500\n";
  }
  void operator()(const term::DigestEntry::Context& context) const {
    out += "  + [";
    out += context.kind;
    out += "] ";
    append_one_line(out, context.body);
    out += '\n';
  }
};

}  // namespace

std::string render(const term::Digest& digest) {
  std::string out;
  for (const term::Turn& turn : digest.turns) {
    if (turn.input) {
      out += "\u00bb ";
      append_one_line(out, *turn.input);
      out += '\n';
    }
    for (const term::DigestEntry& entry : turn.entries) std::visit(EntryLine{out}, entry.value);
  }
  return out;
}

}  // namespace kiv::hosting
