// The machine id: names the physical machine independently of the node's
// key, so a machine that pairs again under a new key keeps it.
//
// The raw id is the installation's machine GUID when the system has one
// (`platform::machine_guid`, the registry's MachineGuid on Windows and
// /etc/machine-id here), else an id minted once and kept in the home folder
// as `identity/machine-id`: the 64 lower-case hex characters of a fresh
// Ed25519 public key (its secret half is dropped at once), written with the
// atomic write and no line end. Only its hash is ever published: the SHA-256
// of "kiv-machine-id:" followed by the raw id without surrounding white
// space, as 64 lower-case hex characters.
//
// Nothing is cached in memory: every call reads the system's id (and, when
// needed, the file) again. The minted id is created by the first call that
// finds neither, and read back by every later one, so the machine id stays
// the same across calls and restarts for one home folder. Minting holds the
// lock `identity/machine-id.lock` and looks at the file again under it, so
// two processes that mint at once hand out the same id. An id that cannot be
// stored is never handed out: the result is then none, and callers publish
// no machine id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::lifecycle {

namespace fs = std::filesystem;

inline constexpr std::string_view kMachineIdFile = "machine-id";
inline constexpr std::string_view kMachineIdDomain = "kiv-machine-id:";

// The machine id of a raw id. Cannot fail.
std::string hash_machine_id(std::string_view raw_id);

// The system's id, decoded (invalid sequences replaced) and trimmed; none
// when it cannot be read, does not fit, or is blank.
std::optional<std::string> os_machine_guid();
// The same rule applied to the bytes the system gave.
std::optional<std::string> machine_guid_from(std::optional<std::string> raw_bytes);

// The stored id, or a freshly minted and stored one, or none when minting
// could not store it. `file` is `identity/machine-id` of the home folder.
std::optional<std::string> minted_machine_id();
std::optional<std::string> minted_machine_id_at(const fs::path& file);

// `os_machine_guid`, else `minted_machine_id` (only then), hashed.
std::optional<std::string> machine_id_hash();
// The same over a given system id and id file.
std::optional<std::string> machine_id_hash_from(const std::optional<std::string>& os_guid, const fs::path& file);

}  // namespace kiv::lifecycle
