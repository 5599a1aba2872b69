/*
 * Persists a set of detached subnet names as JSON and filters subnet lists by it. Loading, saving
 * and updating each come in two forms: one takes a path, the other passes attachment.json in the
 * identity folder to it. A name missing from the set counts as attached, so an empty store filters
 * nothing out.
 */
#include "kiv/store/attachment.hpp"

#include "kiv/store/jsonfile.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

json::Result<AttachmentStore> AttachmentStore::from_json(const json::Json& value) { return json::decode<AttachmentStore>(value); }

json::Json AttachmentStore::to_json() const { return json::encode(*this); }

fs::path attachment_path() { return identity_dir() / "attachment.json"; }

AttachmentStore load_attachment() { return load_attachment_from(attachment_path()); }

AttachmentStore load_attachment_from(const fs::path& path) {
  return load_json_store<AttachmentStore>(path);
}

platform::FsResult<> save_attachment(const AttachmentStore& store) {
  return save_attachment_to(store, attachment_path());
}

platform::FsResult<> save_attachment_to(const AttachmentStore& store, const fs::path& path) {
  return save_json_store(path, store, JsonLayout::pretty);
}

platform::FsResult<bool> update_attachment(const StoreChange<AttachmentStore>& change) {
  return update_attachment_at(attachment_path(), change);
}

platform::FsResult<bool> update_attachment_at(const fs::path& path,
                                              const StoreChange<AttachmentStore>& change) {
  return update_json_store<AttachmentStore>(path, JsonLayout::pretty, change);
}

// Returns true only when the set changed: detaching "a" twice gives true, then false, and
// attaching a name that was never detached gives false.
bool set_detached(AttachmentStore& store, std::string_view name, bool flag) {
  if (flag) return store.detached.emplace(name).second;
  auto it = store.detached.find(name);
  if (it == store.detached.end()) return false;
  store.detached.erase(it);
  return true;
}

bool is_detached(const AttachmentStore& store, std::string_view name) {
  return store.detached.contains(name);
}

// Edits the caller's list in place and keeps the remaining records in their order; detached names
// without a record have no effect.
void retain_attached(const AttachmentStore& store, std::vector<SubnetRecord>& subnets) {
  std::erase_if(subnets, [&](const SubnetRecord& r) { return is_detached(store, r.name); });
}

void retain_attached(const AttachmentStore& store, SubnetStore& subnets) {
  retain_attached(store, subnets.subnets);
}

}  // namespace kiv::store
