// The relay map codec. Every error text here is fixed or names a member or a
// URL, never a value that could be a credential.
#include "kiv/net/relays.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "kiv/base/json.hpp"
#include "kiv/platform/fs.hpp"

namespace kiv::net {

namespace {

constexpr std::size_t kMaxRelays = 64;

// A URL as a log line may show it: a user part ("user:pass@host") is left out.
std::string url_for_log(std::string_view url) {
  // The last '@' is taken so that a password that itself holds one is cut out whole:
  // turn:u:p@x@host is shown as turn:…@host.
  auto at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = url.find(':');
  return std::string(url.substr(0, colon == std::string_view::npos ? 0 : colon + 1)) + "…" +
         std::string(url.substr(at));
}

// An empty string passes. An explicit null does not: it is found, but is not a string. The errors
// name only the key; parse_relays_json puts the entry's index in front.
std::expected<std::string, std::string> text_member(const json::Json& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("`{}` is not a string", key));
  return it->get<std::string>();
}

}  // namespace

std::string RelayUrl::host_port() const { return fmt::format("{}:{}", host, port); }

// Peels the URL from the outside in: scheme, query, then host and port. For example,
// turn:relay.example:3478?transport=udp gives host relay.example and port 3478. Without a port,
// RelayUrl's own default stays. The scheme is matched case-sensitively.
std::expected<RelayUrl, std::string> parse_relay_url(std::string_view url) {
  constexpr std::string_view scheme = "turn:";
  if (!url.starts_with(scheme)) {
    if (url.starts_with("turns:")) return std::unexpected("TURN over TLS (turns:) is not supported, only turn: over UDP");
    return std::unexpected("not a turn: URL");
  }
  std::string_view rest = url.substr(scheme.size());
  // The query is cut off before the host and port are split, or its text would end up in the port.
  // A bare '?' is refused too, since the empty query is not transport=udp.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    auto query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (query != "transport=udp") return std::unexpected("only UDP relays are supported (transport=udp)");
  }
  RelayUrl out;
  std::string_view host = rest;
  std::string_view port_text;
  bool has_port = false;
  // In brackets, colons belong to the address, so only one directly after ']' starts a port:
  // [::1]:3478 gives host ::1 and port text 3478.
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("bad host");
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("bad host");
      port_text = after.substr(1);
      has_port = true;
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon leaves the others in the host, where the check below refuses
    // them: ::1 without brackets gives the host ":" and ends as a bad host.
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
    has_port = true;
  }
  if (host.empty() || host.find_first_of("/@ :") != std::string_view::npos) {
    // A bracketed IPv6 host keeps its colons.
    if (!(rest.starts_with('[') && !host.empty() && host.find_first_of("/@ ") == std::string_view::npos))
      return std::unexpected("bad host");
  }
  if (has_port) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end test refuses trailing text such as 3478x, and the empty test catches a URL that ends
    // in a colon. The range is tested on the wide integer, because narrowing 65536 to 16 bits
    // would give 0.
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535)
      return std::unexpected("bad port");
    out.port = static_cast<std::uint16_t>(port);
  }
  out.host = std::string(host);
  return out;
}

// All or nothing: one bad entry refuses the whole text. Only the shape is checked here; whether
// each URL is usable is decided in load_relay_map, entry by entry. An empty list is valid.
std::expected<std::vector<RelayEntry>, std::string> parse_relays_json(std::string_view text) {
  // The parser's own message may quote the text; ours never does.
  auto doc = json::parse(text, json::Duplicates::refuse);
  if (!doc) return std::unexpected("not valid JSON (or a repeated key)");
  if (!doc->is_object()) return std::unexpected("not a JSON object");
  // Unknown members are refused before the lookup, so a misspelt `relays` is reported under the
  // name it was given.
  for (auto it = doc->begin(); it != doc->end(); ++it)
    if (it.key() != "relays") return std::unexpected(fmt::format("unknown field `{}`", it.key()));
  auto list = doc->find("relays");
  if (list == doc->end()) return std::unexpected("missing field `relays`");
  if (!list->is_array()) return std::unexpected("`relays` is not a list");
  if (list->size() > kMaxRelays) return std::unexpected(fmt::format("more than {} relays", kMaxRelays));
  std::vector<RelayEntry> out;
  std::size_t index = 0;
  for (auto& entry : *list) {
    // The index is captured by reference and counts from 0, so a fault in the second entry reads
    // "relay 1: …".
    auto where = [&](const std::string& why) { return fmt::format("relay {}: {}", index, why); };
    if (!entry.is_object()) return std::unexpected(where("not an object"));
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (it.key() != "url" && it.key() != "username" && it.key() != "credential")
        return std::unexpected(where(fmt::format("unknown field `{}`", it.key())));
    }
    RelayEntry r;
    // Pairs each JSON key with the member it fills. All three are required, and the first that
    // fails in this order is the one reported.
    for (auto [key, member] : {std::pair{"url", &RelayEntry::url}, std::pair{"username", &RelayEntry::username},
                               std::pair{"credential", &RelayEntry::credential}}) {
      auto v = text_member(entry, key);
      if (!v) return std::unexpected(where(v.error()));
      r.*member = std::move(*v);
    }
    out.push_back(std::move(r));
    ++index;
  }
  return out;
}

// Writes the shape parse_relays_json reads, so a list within its limit comes back unchanged.
// Credentials are written in clear text, which makes the result as secret as the file.
std::string relays_to_json(const std::vector<RelayEntry>& relays) {
  json::Json list = json::Json::array();
  for (auto& r : relays) {
    json::Json e = json::Json::object();
    e["url"] = r.url;
    e["username"] = r.username;
    e["credential"] = r.credential;
    list.push_back(std::move(e));
  }
  json::Json doc = json::Json::object();
  doc["relays"] = std::move(list);
  return json::to_pretty(doc);
}

// Never fails as a whole: trouble goes into `problems` and the caller gets whatever relays remain.
// A fault of the file itself drops all of them, a bad or repeated URL only its own entry. A
// missing file is normal and reports nothing.
RelayMap load_relay_map(const std::filesystem::path& file) {
  RelayMap map;
  std::error_code ec;
  auto st = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(st)) return map;
  auto read = platform::read_file(file);
  if (!read) {
    // The file can vanish between the status call and the read; that counts as having no file.
    if (read.error().kind == platform::FsErrorKind::not_found) return map;
    map.problems.push_back(fmt::format("{} cannot be read ({}); no relays", file.string(), read.error().message));
    return map;
  }
  using std::filesystem::perms;
  // One group or other bit of any kind is enough: mode 0640 is refused, 0600 passes.
  if ((st.permissions() & (perms::group_all | perms::others_all)) != perms::none) {
    // Credentials that other users can read are not used: the file is a
    // secret like the node key.
    map.problems.push_back(fmt::format("{} may be read by other users (chmod 600 it); no relays", file.string()));
    return map;
  }
  auto parsed = parse_relays_json(*read);
  if (!parsed) {
    map.problems.push_back(fmt::format("{} is damaged: {}; no relays", file.string(), parsed.error()));
    return map;
  }
  for (auto& r : *parsed) {
    if (auto url = parse_relay_url(r.url); !url) {
      map.problems.push_back(fmt::format("{}: refused: {}", url_for_log(r.url), url.error()));
      continue;
    }
    bool dup = false;
    // Compares the URL text, not the parsed host and port. Refused entries never reach the map, so
    // they do not count as a first listing.
    for (auto& kept : map.relays) dup = dup || kept.url == r.url;
    if (dup) {
      // The URL can be shown whole here: parse_relay_url has accepted it, and its host and port
      // checks leave no room for a user part.
      map.problems.push_back(fmt::format("{}: listed twice; the first entry is used", r.url));
      continue;
    }
    map.relays.push_back(std::move(r));
  }
  return map;
}

}  // namespace kiv::net
