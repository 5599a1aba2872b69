#include "kiv/shell/rest_effects.hpp"

#include "kiv/shell/shellhost.hpp"
#include "kiv/shell/tunnelhub.hpp"

namespace kiv::shell {

lifecycle::RestEffects home_rest_effects() {
  lifecycle::RestEffects effects;
  // A shell closed by the cascade also loses its pending drive frame and its
  // tunnel in this home's hubs.
  effects.cascade = [hubs = home_link_hubs()](std::string_view agent, bool close, bool relaunch) {
    return rest_cascade_in_home(agent, close, relaunch, {.hubs = hubs});
  };
  return effects;
}

}  // namespace kiv::shell
