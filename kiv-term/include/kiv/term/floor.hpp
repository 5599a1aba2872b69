// The inject floor: while a message is being typed into a session, the
// operator's own keystrokes wait here instead of reaching the terminal, and
// come out in arrival order when the injection ends.
//
// Held, `offer` appends to one buffer and answers true; free, it answers
// false and the caller writes the bytes itself. `drain_next` hands over the
// whole buffer while there is one and releases the floor only when it finds
// the buffer empty, so bytes offered during the flush still queue behind
// those taken before them. The floor holds no lock: its owner makes each call
// under a lock of its own, and releases it before writing what came out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::term {

class InjectFloor {
 public:
  // Holds the floor and empties the buffer.
  void hold() {
    held_ = true;
    buffer_.clear();
  }
  bool is_held() const { return held_; }

  // Held: appends the bytes and answers true. Free: false, nothing kept.
  bool offer(std::string_view bytes) {
    if (!held_) return false;
    buffer_.append(bytes);
    return true;
  }

  // The whole buffer while it holds anything (the floor stays held);
  // otherwise releases the floor and answers nothing.
  std::optional<std::string> drain_next() {
    if (buffer_.empty()) {
      held_ = false;
      return std::nullopt;
    }
    std::string out;
    out.swap(buffer_);
    return out;
  }

 private:
  bool held_ = false;
  std::string buffer_;  // empty whenever the floor is free
};

}  // namespace kiv::term
