// The serving probe on real subnet and attachment stores.
#include "kiv/trust/serve.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kiv/store/attachment.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::trust {
namespace {

TEST(ServingProbe, ASubnetIsServedWhileJoinedAndAttached) {
  testing::TempHome home;
  // Built once, before any store has been saved, and reused for each step, so the probe has to
  // pick up changes made on disk afterwards.
  const auto files = ServeFiles::of_home();
  const Admitted home_only{"home"};
  struct Step {
    const char* what;
    std::function<void()> change;
    bool serving;
  };
  // The steps share one home and build on each other, so their order matters: detaching needs the
  // subnet created before it, and re-attaching undoes the detach.
  const std::vector<Step> steps = {
      {"never joined", [] {}, false},
      {"created",
       [] {
         store::SubnetStore subnets;
         // A failed ASSERT leaves only this lambda. The loop goes on, and the checks after the
         // step then run against unchanged stores.
         ASSERT_TRUE(store::add_subnet_with_seed(subnets, "home", store::fresh_seed(), 1));
         ASSERT_TRUE(store::save_subnets(subnets));
       },
       true},
      {"detached",
       [] {
         auto attachment = store::load_attachment();
         store::set_detached(attachment, "home", true);
         ASSERT_TRUE(store::save_attachment(attachment));
       },
       false},
      {"re-attached",
       [] {
         auto attachment = store::load_attachment();
         store::set_detached(attachment, "home", false);
         ASSERT_TRUE(store::save_attachment(attachment));
       },
       true},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(is_serving_subnet("home"), step.serving) << step.what;
    // Being admitted is not enough by itself: while home is unjoined or detached, even an admitted
    // peer is refused.
    EXPECT_EQ(serves_peer(files, "home", home_only), step.serving) << step.what;
    // A peer not admitted to the subnet learns nothing, whatever the stores say.
    EXPECT_FALSE(serves_peer(files, "home", Admitted{"work"})) << step.what;
    EXPECT_FALSE(is_serving_subnet(files, "work")) << step.what;
  }
}

}  // namespace
}  // namespace kiv::trust
