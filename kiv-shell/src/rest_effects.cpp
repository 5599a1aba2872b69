#include "kiv/shell/rest_effects.hpp"

#include <mutex>

#include "kiv/shell/shellhost.hpp"
#include "kiv/shell/tunnelhub.hpp"

namespace kiv::shell {

namespace {

std::mutex resurface_lock;
lifecycle::Resurface& home_resurface() {
  static lifecycle::Resurface resurface;
  return resurface;
}

}  // namespace

void set_home_resurface(lifecycle::Resurface resurface) {
  std::lock_guard guard(resurface_lock);
  home_resurface() = std::move(resurface);
}

lifecycle::RestEffects home_rest_effects() {
  lifecycle::RestEffects effects;
  // A shell closed by the cascade also loses its pending drive frame and its
  // tunnel in this home's hubs.
  effects.cascade = [hubs = home_link_hubs()](std::string_view agent, bool close, bool relaunch) {
    return rest_cascade_in_home(agent, close, relaunch, {.hubs = hubs});
  };
  std::lock_guard guard(resurface_lock);
  effects.resurface = home_resurface();
  return effects;
}

}  // namespace kiv::shell
