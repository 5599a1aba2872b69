// Home subnet stamping: a node that belongs to exactly one subnet adopts
// every endpoint without a home subnet into it.
//
// `stamp_home_subnet` walks the perches directly inside the perch root (as
// `list_perches` gives them; nested perches are not visited), resolves each
// name with `endpoint_dir` on the root (so a top-level folder with a
// sub-endpoint's name is looked up in its parent's `nested` folder), and for
// each whose record reads and has no `home_subnet` (an empty text counts as
// one) sets it to the subnet's name. After a successful write the endpoint gets
// that subnet as its only sync subnet unless the visibility store already has a
// sync entry for it (an empty list too). With no subnet or several, nothing
// changes and nothing is touched on disk.
//
// The stamp goes through the perch record's locked read-modify-write
// (`update_info_locked`) and looks at `home_subnet` again under the lock: a
// setter's change that lands between the first read and the write is kept, and
// a home subnet set meanwhile is neither replaced nor listed.
//
// Nothing is reported: unreadable perches and failed writes only leave the
// endpoint out of the result, and the other perches are still processed. The
// visibility store is changed in memory only; the caller saves it when the
// result is not empty.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/store/subnet.hpp"
#include "kiv/store/visibility.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

// Sets the endpoint's sync list to {subnet} when it has no entry at all; an
// existing entry, also an empty list, is left as it is.
void ensure_sync_subnet(VisibilityStore& visibility, std::string_view endpoint,
                        std::string_view subnet);

// The endpoint ids stamped, in the order of the perch listing.
std::vector<std::string> stamp_home_subnet(const fs::path& perch_root,
                                           std::span<const SubnetRecord> subnets,
                                           VisibilityStore& visibility);

}  // namespace kiv::store
