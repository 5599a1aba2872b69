// The UTC time text of the logs: YYYY-MM-DDTHH:MM:SSZ.
//
// Proleptic Gregorian calendar, whole seconds, the year zero-padded to at
// least four digits (years past 9999 keep all their digits). Defined for
// every unsigned 64-bit second count; nothing here can fail.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::store {

std::string format_utc(std::uint64_t secs);

// format_utc of the current time (a clock before 1970 counts as 0).
std::string now_utc();

}  // namespace kiv::store
