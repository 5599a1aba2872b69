// A pump sink for the terminal tests: it collects what the pump hands on,
// and marks the end when the pump lets go of it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kiv/term/reader.hpp"
#include "kiv/testing/collector.hpp"

namespace kiv::term::testing {

// The collected output is shared with the sink, so a pump that ends after
// the test's own handle is gone still has somewhere to put it.
class Collected {
 public:
  PtyOutputSink sink() {
    auto release = std::shared_ptr<void>(nullptr, [out = out_](void*) { out->end(); });
    return [out = out_, release](std::span<const char> chunk) { out->append({chunk.data(), chunk.size()}); };
  }
  bool wait_for(const std::string& needle) { return out_->wait_for(needle); }
  // Waits until the pump has ended and let go of the sink.
  bool wait_released() { return out_->wait_end(); }
  bool released() const { return out_->ended(); }
  std::string text() const { return out_->text(); }
  std::vector<std::string> chunks() const { return out_->chunks(); }

 private:
  std::shared_ptr<kiv::testing::OutputCollector> out_ = std::make_shared<kiv::testing::OutputCollector>();
};

}  // namespace kiv::term::testing
