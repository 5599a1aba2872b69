#include "kiv/store/seed.hpp"

namespace kiv::store {

json::Result<Seed> Seed::from_json(const json::Json& value) {
  auto f = json::Fields::open(value, "struct Seed", {"parent_pid", "session_id", "cwd", "created"});
  if (!f) return std::unexpected(f.error());
  Seed out;
  f->required(out.parent_pid, "parent_pid");
  f->required(out.session_id, "session_id");
  f->optional(out.cwd, "cwd");
  f->required(out.created, "created");
  return f->finish(std::move(out));
}

json::Json Seed::to_json() const {
  json::Json out = json::Json::object();
  out["parent_pid"] = parent_pid;
  out["session_id"] = session_id;
  if (cwd) out["cwd"] = *cwd;
  out["created"] = created;
  return out;
}

}  // namespace kiv::store
