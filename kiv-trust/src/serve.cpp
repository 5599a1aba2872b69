/*
 * Answers whether a subnet is served here: it must be in the stored list and not be marked
 * detached. Both stores are loaded on each call, so no answer is kept between calls.
 */
#include "kiv/trust/serve.hpp"

#include "kiv/store/attachment.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::trust {

ServeFiles ServeFiles::of_home() { return ServeFiles{store::subnet_json_path(), store::attachment_path()}; }

bool is_serving_subnet(const ServeFiles& files, std::string_view subnet) {
  const store::SubnetStore subnets = store::load_subnets_at(files.subnets);
  if (store::find_subnet(subnets, subnet) == nullptr) return false;
  return !store::is_detached(store::load_attachment_from(files.attachment), subnet);
}

bool is_serving_subnet(std::string_view subnet) { return is_serving_subnet(ServeFiles::of_home(), subnet); }

bool serves_peer(const ServeFiles& files, std::string_view subnet, const Admitted& admitted) {
  // Admission is tested first, so a peer without it costs no store load.
  if (!admitted.contains(std::string(subnet))) return false;
  return is_serving_subnet(files, subnet);
}

}  // namespace kiv::trust
