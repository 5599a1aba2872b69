// The attachment store: the subnets this node has detached from, in
// `identity/attachment.json`.
//
// A detached subnet stays in the subnet store with its seed and epoch, but
// the node stops serving it. The store is a set of subnet names (compared
// byte for byte, not validated) that belongs to the caller, who saves it when
// a change should be kept; nothing is cached. `update_attachment` holds the
// file's write lock across its read and its save, so concurrent changes are
// all kept.
//
// File: `{"detached": [names in ascending byte order]}`, pretty. Loading
// never fails: a missing or unreadable file reads as the empty set; a damaged
// one (also `detached` that is not an array of strings) reads as the empty
// set after it was moved aside as `attachment.json.corrupt-<unix ms>` (logged
// "STORE_CORRUPT: <path>"). Repeated names in the file collapse into one.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

struct AttachmentStore {
  std::set<std::string, std::less<>> detached;

  [[nodiscard]] static json::Result<AttachmentStore> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const AttachmentStore&, const AttachmentStore&) = default;
};

// <home>/identity/attachment.json, with the home folder resolved anew.
fs::path attachment_path();

AttachmentStore load_attachment();  // load_attachment_from(attachment_path())
AttachmentStore load_attachment_from(const fs::path& path);
[[nodiscard]] platform::FsResult<> save_attachment(const AttachmentStore& store);
// Creates the folder chain (0700) and writes the file (0600) atomically.
[[nodiscard]] platform::FsResult<> save_attachment_to(const AttachmentStore& store,
                                                      const fs::path& path);
// Read-modify-write under the file's write lock (jsonfile.hpp's
// update_json_store): true when it saved.
[[nodiscard]] platform::FsResult<bool> update_attachment(
    const StoreChange<AttachmentStore>& change);
[[nodiscard]] platform::FsResult<bool> update_attachment_at(
    const fs::path& path, const StoreChange<AttachmentStore>& change);

// Adds (flag set) or removes (flag clear) the name; true when the set changed.
bool set_detached(AttachmentStore& store, std::string_view name, bool flag);
bool is_detached(const AttachmentStore& store, std::string_view name);

// Drops the records of detached subnets, keeping the order of the others.
void retain_attached(const AttachmentStore& store, std::vector<SubnetRecord>& subnets);
// The same on a loaded subnet store (in memory only).
void retain_attached(const AttachmentStore& store, SubnetStore& subnets);

}  // namespace kiv::store

// The stored form of each record: its fields in written order.
namespace kiv::record {

template <>
struct Record<store::AttachmentStore> {
  using R = store::AttachmentStore;
  static constexpr std::string_view name = "AttachmentStore";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{defaulted("detached", &R::detached)};
};

}  // namespace kiv::record
