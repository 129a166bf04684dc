// The application side's reset-text matcher, on the build machine: after every byte it
// must know the longest start of the text that the stream ends with, also for texts
// that overlap themselves, or a reset text that follows a near miss goes unheard.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

extern "C" {
#include "tarvex_match.h"
}

namespace {

// The longest j < |text| + 1 with stream ending in text[0, j).
size_t LongestStart(const std::string& text, const std::string& stream) {
  for (size_t j = std::min(text.size(), stream.size()); j > 0; --j) {
    if (stream.compare(stream.size() - j, j, text, 0, j) == 0) return j;
  }
  return 0;
}

TEST(ResetTextMatch, FollowsEveryStreamLikeTheLongestMatchingStart) {
  const char* texts[] = {"RESET", "AAB", "ABAB", "ABAC", "AAAA", "ABCABD", "R"};
  std::mt19937 random(8);
  for (const char* text : texts) {
    const std::string t = text;
    std::string since;  // the bytes since the last complete match
    uint8_t matched = 0;
    for (int n = 0; n < 20000; ++n) {
      const char alphabet[] = "ABCDERST";
      const char c = alphabet[random() % 8];
      since += c;
      matched = tarvex_match_step(text, matched, static_cast<uint8_t>(c));
      ASSERT_EQ(matched, LongestStart(t, since)) << "text " << t << " after " << since;
      if (matched == t.size()) {
        since.clear();
        matched = 0;
      }
    }
  }
}

TEST(ResetTextMatch, HearsTheTextAfterANearMiss) {
  struct Case {
    const char* text;
    const char* stream;
    size_t completeAt;  // bytes fed when the text is complete; 0: never
  };
  const Case cases[] = {
      {"RESET", "RESET", 5},
      {"RESET", "RESERESET", 9},
      {"RESET", "RRESET", 6},
      {"RESET", "RESEXRESET", 10},
      {"RESET", "reset", 0},
      {"ABAC", "ABABAC", 6},
      {"AAB", "AAAAB", 5},
  };
  for (const Case& c : cases) {
    uint8_t matched = 0;
    size_t at = 0;
    for (size_t i = 0; c.stream[i] != '\0' && at == 0; ++i) {
      matched = tarvex_match_step(c.text, matched, static_cast<uint8_t>(c.stream[i]));
      if (matched == std::strlen(c.text)) at = i + 1;
    }
    EXPECT_EQ(at, c.completeAt) << c.text << " in " << c.stream;
  }
}

}  // namespace
