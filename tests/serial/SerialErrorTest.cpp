// The names --json gives the failure kinds: scripts act on them (retry on
// "held", send the user to the dialout group on "permission"), so each is pinned.
#include "SerialError.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex {
namespace {

TEST(SerialErrorName, EveryKindHasItsOwnJsonName) {
  const struct {
    SerialError kind;
    const char* name;
  } cases[] = {
      {SerialError::None, "none"},
      {SerialError::NotFound, "not-found"},
      {SerialError::Permission, "permission"},
      {SerialError::Held, "held"},
      {SerialError::StaleLock, "stale-lock"},
      {SerialError::NotSerial, "line-settings"},
      {SerialError::SettingsRefused, "line-settings"},
      {SerialError::Vanished, "vanished"},
      {SerialError::Overflow, "overflow"},
      {SerialError::Other, "open"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(SerialErrorName(c.kind)), c.name) << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace tarvex
