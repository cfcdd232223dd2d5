// "Done, or refused with a reason": what a step that may refuse its input
// gives back, so that the reason travels with the refusal.
#pragma once

#include <string>
#include <utility>

struct [[nodiscard]] Done {
  bool done = true;    // false: refused
  std::string reason;  // why it was refused, in words; empty when done
};

// A refusal for the reason given.
inline Done refused(std::string reason) { return Done{false, std::move(reason)}; }
