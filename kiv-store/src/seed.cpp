/*
 * Converts Seed to and from JSON through the shared json helpers.
 */
#include "kiv/store/seed.hpp"

namespace kiv::store {

json::Result<Seed> Seed::from_json(const json::Json& value) { return json::decode<Seed>(value); }

json::Json Seed::to_json() const { return json::encode(*this); }

}  // namespace kiv::store
