/*
 * Supplies milliseconds from the standard steady clock, which wall-clock changes do not move.
 */
#include "Ports.h"

#include <chrono>

namespace tarvex {

uint32_t SteadyClock::NowMs() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace tarvex
