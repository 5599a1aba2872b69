/*
 * Turns endpoint publications into multicast DNS messages and back, using ldns for the wire
 * format. On the way out, records_of expands a publication into records, answer_question picks
 * those a question asks for, and build_response encodes the selection. On the way in, `parse`
 * collects SRV and address records and joins them by host name into endpoint ids with socket
 * addresses. Ids travel as base32 labels, so instance_label and id_of_label must agree. Nothing is
 * kept between calls, and sending and receiving are left to the caller.
 */
#include "mdns.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <memory>


namespace kiv::net::detail::mdns {

namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

constexpr std::uint16_t kClassIn = 1;
// In multicast DNS the top bit of a question's class asks for a unicast reply: class 0x8001 is IN
// with that bit set.
constexpr std::uint16_t kUnicastBit = 0x8000;

// Changes ASCII letters only, whatever the locale, which is how DNS names are compared.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The text of an rdf (a name loses its final dot), or nothing.
std::optional<std::string> text_of(const ldns_rdf* rdf) {
  if (rdf == nullptr) return std::nullopt;
  // ldns allocates the string with malloc, so it is copied and then released with free.
  char* s = ldns_rdf2str(rdf);
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  std::free(s);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// The added dot makes the name absolute. The caller owns the result, which is null for a name ldns
// cannot represent.
ldns_rdf* dname(std::string_view name) {
  return ldns_dname_new_frm_str((std::string(name) + ".").c_str());
}

// A record (or a question) with its owner, type and class set. Every piece
// is checked: ldns returns null for what it cannot represent.
ldns_rr* new_rr(std::string_view owner, RrType type, std::uint16_t rr_class, std::uint32_t ttl) {
  ldns_rdf* o = dname(owner);
  if (o == nullptr) return nullptr;
  ldns_rr* rr = ldns_rr_new();
  if (rr == nullptr) {
    ldns_rdf_deep_free(o);
    return nullptr;
  }
  // From here the record owns `o`, and freeing the record frees the name with it.
  ldns_rr_set_owner(rr, o);
  ldns_rr_set_type(rr, static_cast<ldns_rr_type>(type));
  ldns_rr_set_class(rr, static_cast<ldns_rr_class>(rr_class));
  ldns_rr_set_ttl(rr, ttl);
  return rr;
}

// Takes over `rdf` whether or not it succeeds. Null is accepted as a failure, so the result of an
// ldns constructor can be passed in unchecked.
bool push_rdf(ldns_rr* rr, ldns_rdf* rdf) {
  if (rdf == nullptr) return false;
  if (!ldns_rr_push_rdf(rr, rdf)) {
    ldns_rdf_deep_free(rdf);
    return false;
  }
  return true;
}

std::optional<Bytes> to_wire(const ldns_pkt* pkt) {
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&buf, pkt, &size) != LDNS_STATUS_OK || buf == nullptr) return std::nullopt;
  Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

// "10.0.0.1" of "10.0.0.1:5", "fd00::1" of "[fd00::1]:5".
std::string host_text(const platform::SocketAddress& a) {
  auto t = a.to_string();
  // The last colon is the one before the port, even for IPv6, because that form carries brackets.
  t.resize(t.rfind(':'));
  if (!t.empty() && t.front() == '[') t = t.substr(1, t.size() - 2);
  return t;
}

// The port is part of the host name, so each SRV record leads only to the addresses that use its
// port. Label "abc" and port 5 give "abc-5.local".
std::string host_name(const std::string& label, std::uint16_t port) {
  return label + "-" + std::to_string(port) + ".local";
}

// ---- the records of one publication ------------------------------------------------

struct Record {
  std::string owner;
  RrType type;
  // PTR: target name; SRV: target host with `port`; TXT: the string; A and
  // AAAA: the address text.
  std::string value;
  std::uint16_t port = 0;
  // Selection relies on this comparison of all fields to spot a repeated record.
  friend bool operator==(const Record&, const Record&) = default;
};

struct RecordSet {
  std::string instance;
  std::vector<Record> records;  // PTR, then per port SRV and addresses, then TXT
};

RecordSet records_of(const Publication& pub) {
  RecordSet set;
  auto label = instance_label(pub.id);
  set.instance = label + "." + std::string(kServiceName);
  set.records.push_back({std::string(kServiceName), RrType::PTR, set.instance});
  std::vector<std::uint16_t> ports;
  for (auto& a : pub.addrs)
    if (std::find(ports.begin(), ports.end(), a.port()) == ports.end()) ports.push_back(a.port());
  for (auto port : ports) {
    auto host = host_name(label, port);
    set.records.push_back({set.instance, RrType::SRV, host, port});
    for (auto& a : pub.addrs) {
      if (a.port() != port) continue;
      auto type = a.family() == platform::AddressFamily::ipv4 ? RrType::A : RrType::AAAA;
      set.records.push_back({host, type, host_text(a)});
    }
  }
  set.records.push_back({set.instance, RrType::TXT, std::string(kTxtIdKey) + key_hex(pub.id)});
  return set;
}

bool type_matches(std::uint16_t asked, RrType have) {
  return asked == static_cast<std::uint16_t>(RrType::ANY) || asked == static_cast<std::uint16_t>(have);
}

// Gives an ldns record owned by the caller, or null when a part cannot be represented; a
// half-built record is freed here.
ldns_rr* to_rr(const Record& r, std::uint32_t ttl) {
  ldns_rr* rr = new_rr(r.owner, r.type, kClassIn, ttl);
  if (rr == nullptr) return nullptr;
  bool ok = true;
  switch (r.type) {
    case RrType::PTR:
      ok = push_rdf(rr, dname(r.value));
      break;
    case RrType::SRV:
      // SRV data has a fixed order: priority, weight, port, target. Priority and weight are 0, so
      // no port is preferred. The chain stops at the first failure, before later parts are
      // allocated.
      ok = push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0)) &&
           push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0)) &&
           push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, r.port)) && push_rdf(rr, dname(r.value));
      break;
    case RrType::TXT:
      ok = push_rdf(rr, ldns_rdf_new_frm_str(LDNS_RDF_TYPE_STR, r.value.c_str()));
      break;
    case RrType::A:
      ok = push_rdf(rr, ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, r.value.c_str()));
      break;
    case RrType::AAAA:
      ok = push_rdf(rr, ldns_rdf_new_frm_str(LDNS_RDF_TYPE_AAAA, r.value.c_str()));
      break;
    case RrType::ANY:
      // ANY is a type for questions only; no record can carry it.
      ok = false;
      break;
  }
  if (!ok) {
    ldns_rr_free(rr);
    return nullptr;
  }
  return rr;
}

// Answer and additional records, each record once, in the order chosen.
struct Selection {
  std::vector<Record> answers;
  std::vector<Record> additional;
  // A record that was only additional so far is promoted, so it never stands in both lists
  // whatever the order of the questions.
  void answer(const Record& r) {
    if (std::find(answers.begin(), answers.end(), r) != answers.end()) return;
    std::erase(additional, r);
    answers.push_back(r);
  }
  void add(const Record& r) {
    if (std::find(answers.begin(), answers.end(), r) != answers.end()) return;
    if (std::find(additional.begin(), additional.end(), r) != additional.end()) return;
    additional.push_back(r);
  }
};

// The addresses of the SRV record `srv` of `set`.
void add_addresses_of(Selection& sel, const RecordSet& set, const Record& srv) {
  for (auto& r : set.records)
    if ((r.type == RrType::A || r.type == RrType::AAAA) && r.owner == srv.value) sel.add(r);
}

void answer_question(Selection& sel, const Question& q, const std::vector<RecordSet>& sets) {
  // This name asks which service types exist here, so the reply names the service itself, and only
  // while something is published.
  if (q.name == kServicesName && type_matches(q.type, RrType::PTR)) {
    if (!sets.empty())
      sel.answer({std::string(kServicesName), RrType::PTR, std::string(kServiceName)});
    return;
  }
  for (auto& set : sets) {
    for (auto& r : set.records) {
      // `parse` has already lowercased the question's name, so a plain comparison is enough.
      if (r.owner != q.name || !type_matches(q.type, r.type)) continue;
      sel.answer(r);
      if (r.type == RrType::PTR) {
        // A browser gets the whole instance at once.
        for (auto& x : set.records) {
          if (x.type != RrType::PTR) sel.add(x);
        }
      } else if (r.type == RrType::SRV) {
        // An asker who follows the SRV record needs the addresses of its host next, so they come
        // along as additional records.
        add_addresses_of(sel, set, r);
      }
    }
  }
}

// Rejects port 0 and unspecified addresses, since nobody can connect to them. IPv6 text needs
// brackets to keep its colons apart from the port.
std::optional<platform::SocketAddress> address_of(const std::string& ip, bool v6, std::uint16_t port) {
  auto a = platform::SocketAddress::parse(v6 ? "[" + ip + "]:" + std::to_string(port)
                                              : ip + ":" + std::to_string(port));
  if (!a || a->is_unspecified() || port == 0) return std::nullopt;
  return a;
}

}  // namespace

// ---- names ---------------------------------------------------------------------------

std::string instance_label(const PublicKey& id) {
  // An id of 32 bytes is 256 bits, which takes 52 base32 characters; padding brings that to 56,
  // within the buffer. Without the padding the label also stays under the 63 characters DNS
  // allows.
  char buf[64] = {};
  int n = ldns_b32_ntop(id.data(), id.size(), buf, sizeof buf);
  std::string out(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<PublicKey> id_of_label(std::string_view label) {
  // 52 characters carry 260 bits, four more than an id has. Labels that differ only in those spare
  // bits decode to one id, which is why the result is encoded again and compared.
  constexpr std::size_t kLabelLength = 52;
  if (label.size() != kLabelLength) return std::nullopt;
  std::uint8_t buf[40] = {};
  // The decoder wants whole groups of eight: the padding the label leaves out.
  std::string text = std::string(label) + "====";
  int n = ldns_b32_pton(text.c_str(), text.size(), buf, sizeof buf);
  if (n != 32) return std::nullopt;
  PublicKey id{};
  std::copy_n(buf, id.size(), id.begin());
  // Only the canonical spelling: another one would name the same id twice.
  if (instance_label(id) != lower(std::string(label))) return std::nullopt;
  return id;
}

std::string instance_name(const PublicKey& id) { return instance_label(id) + "." + std::string(kServiceName); }

// ---- reading -------------------------------------------------------------------------

std::optional<Message> parse(std::span<const std::uint8_t> wire) {
  // Oversized input is refused before ldns decodes it.
  if (wire.size() > kMaxMessage) return std::nullopt;
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, wire.data(), wire.size()) != LDNS_STATUS_OK || raw == nullptr) return std::nullopt;
  PktPtr pkt(raw);
  // Multicast DNS messages carry opcode and response code zero; others are ignored.
  if (ldns_pkt_get_opcode(raw) != LDNS_PACKET_QUERY || ldns_pkt_get_rcode(raw) != LDNS_RCODE_NOERROR)
    return std::nullopt;
  Message m;
  m.id = ldns_pkt_id(raw);
  m.response = ldns_pkt_qr(raw);
  if (auto* qs = ldns_pkt_question(raw)) {
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(qs); ++i) {
      auto* rr = ldns_rr_list_rr(qs, i);
      auto name = text_of(ldns_rr_owner(rr));
      // A question whose name has no text form is skipped, and the rest of the message still
      // counts.
      if (!name) continue;
      auto cls = static_cast<std::uint16_t>(ldns_rr_get_class(rr));
      m.questions.push_back({lower(*name), static_cast<std::uint16_t>(ldns_rr_get_type(rr)),
                             (cls & kUnicastBit) != 0});
    }
  }
  // A query ends here: records it may carry beside its questions are not read.
  if (!m.response) return m;

  struct Srv {
    PublicKey id;
    std::uint16_t port;
    std::string target;
    std::uint32_t ttl;
  };
  // SRV and address records are gathered first and joined afterwards, because an address may come
  // before the SRV record that points at its host.
  std::vector<Srv> srvs;
  struct Addr {
    std::string owner;
    std::string ip;
    bool v6;
  };
  std::vector<Addr> addrs;
  const std::string suffix = "." + std::string(kServiceName);
  for (auto* list : {ldns_pkt_answer(raw), ldns_pkt_additional(raw)}) {
    if (list == nullptr) continue;
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
      auto* rr = ldns_rr_list_rr(list, i);
      auto type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
      auto owner = text_of(ldns_rr_owner(rr));
      if (!owner) continue;
      *owner = lower(*owner);
      if (type == static_cast<std::uint16_t>(RrType::SRV)) {
        // The count makes the reads at index 2 (port) and 3 (target) valid. An owner outside the
        // service names no endpoint and is skipped.
        if (ldns_rr_rd_count(rr) != 4 || !owner->ends_with(suffix)) continue;
        auto id = id_of_label(std::string_view(*owner).substr(0, owner->size() - suffix.size()));
        auto target = text_of(ldns_rr_rdf(rr, 3));
        if (!id || !target) continue;
        srvs.push_back({*id, ldns_rdf2native_int16(ldns_rr_rdf(rr, 2)), lower(*target), ldns_rr_ttl(rr)});
      } else if (type == static_cast<std::uint16_t>(RrType::A) ||
                 type == static_cast<std::uint16_t>(RrType::AAAA)) {
        if (ldns_rr_rd_count(rr) != 1) continue;
        auto ip = text_of(ldns_rr_rdf(rr, 0));
        if (!ip) continue;
        addrs.push_back({*owner, *ip, type == static_cast<std::uint16_t>(RrType::AAAA)});
      }
    }
  }
  for (auto& s : srvs) {
    // An endpoint with several ports has one SRV record for each; they are merged into one Found
    // under its id.
    auto it = std::find_if(m.found.begin(), m.found.end(), [&](const Found& f) { return f.id == s.id; });
    if (it == m.found.end()) {
      // Past the limit new ids are dropped, while SRV records of ids already found still add their
      // addresses.
      if (m.found.size() >= kMaxFound) continue;
      m.found.push_back({s.id, {}, s.ttl});
      it = std::prev(m.found.end());
    }
    // With several SRV records for one id, the longest lifetime counts.
    it->ttl = std::max(it->ttl, s.ttl);
    for (auto& a : addrs) {
      if (a.owner != s.target || it->addrs.size() >= kMaxAddrs) continue;
      auto sa = address_of(a.ip, a.v6, s.port);
      if (sa && std::find(it->addrs.begin(), it->addrs.end(), *sa) == it->addrs.end()) it->addrs.push_back(*sa);
    }
  }
  return m;
}

// ---- writing -------------------------------------------------------------------------

Bytes build_query(std::span<const PublicKey> ids) {
  // Asks for the SRV record of each id by its instance name, so only those endpoints need to
  // answer. An id whose question cannot be built is left out, and a failure to encode gives empty
  // bytes.
  PktPtr pkt(ldns_pkt_new());
  if (!pkt) return {};
  ldns_pkt_set_id(pkt.get(), 0);
  for (auto& id : ids) {
    ldns_rr* q = new_rr(instance_name(id), RrType::SRV, kClassIn, 0);
    if (q == nullptr) continue;
    ldns_rr_set_question(q, true);
    // The packet takes ownership of the question and frees it with itself.
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, q);
  }
  return to_wire(pkt.get()).value_or(Bytes{});
}

// Without questions this is an announcement of the full record sets; with questions only matching
// records go in. Gives nothing when there is no answer to send, so a caller can stay silent.
std::optional<Bytes> build_response(std::span<const Publication> pubs, const ResponseFor& what) {
  std::vector<RecordSet> sets;
  // A publication without addresses would lead a browser nowhere, so it is left out.
  for (auto& p : pubs)
    if (!p.addrs.empty()) sets.push_back(records_of(p));
  Selection sel;
  if (what.questions.empty()) {
    for (auto& set : sets)
      for (auto& r : set.records) sel.answer(r);
  } else {
    for (auto& q : what.questions) answer_question(sel, q, sets);
  }
  if (sel.answers.empty()) return std::nullopt;

  PktPtr pkt(ldns_pkt_new());
  if (!pkt) return std::nullopt;
  // A one-shot resolver matches replies by message id, so its id is echoed; ordinary multicast
  // replies use 0.
  ldns_pkt_set_id(pkt.get(), what.legacy_id.value_or(0));
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_set_aa(pkt.get(), true);
  // The cap only lowers the lifetime, so a `ttl` of 0, which withdraws records, stays 0.
  std::uint32_t ttl = what.legacy_id ? std::min(what.ttl, kLegacyTtl) : what.ttl;
  if (what.legacy_id) {
    // A one-shot resolver checks that the answer repeats its question.
    for (auto& q : what.questions) {
      ldns_rr* rr = new_rr(q.name, static_cast<RrType>(q.type), kClassIn, 0);
      if (rr == nullptr) return std::nullopt;
      ldns_rr_set_question(rr, true);
      ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, rr);
    }
  }
  for (auto [list, section] : {std::pair{&sel.answers, LDNS_SECTION_ANSWER},
                               std::pair{&sel.additional, LDNS_SECTION_ADDITIONAL}}) {
    for (auto& r : *list) {
      ldns_rr* rr = to_rr(r, ttl);
      // One record that cannot be encoded gives up the whole response; PktPtr frees what was
      // already added.
      if (rr == nullptr) return std::nullopt;
      ldns_pkt_push_rr(pkt.get(), section, rr);
    }
  }
  auto wire = to_wire(pkt.get());
  // A response over the limit is dropped rather than split or cut short.
  if (!wire || wire->size() > kMaxMessage) return std::nullopt;
  return wire;
}

}  // namespace kiv::net::detail::mdns
