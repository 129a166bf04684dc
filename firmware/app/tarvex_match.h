/* Following a fixed text in a stream of bytes, one byte at a time: after each byte,
 * how many characters of the text the latest bytes match. Plain C, no chip registers,
 * so that it can be checked on the build machine too. */
#ifndef TARVEX_MATCH_H
#define TARVEX_MATCH_H

#include <stdint.h>

/* matched: characters of the text matched before this byte (less than its length);
 * returns the count after it: the text's length when it has just been completed. */
static inline uint8_t tarvex_match_step(const char* text, uint8_t matched, uint8_t byte) {
  if ((char)byte == text[matched]) return (uint8_t)(matched + 1);
  /* The longest start of the text that ends with this byte: the text is a few
   * characters, so trying each length is quick enough. */
  for (uint8_t k = matched; k > 0;) {
    --k;
    if ((char)byte != text[k]) continue;
    const uint8_t shift = (uint8_t)(matched - k);
    uint8_t i = 0;
    while (i < k && text[i] == text[i + shift]) ++i;
    if (i == k) return (uint8_t)(k + 1);
  }
  return 0;
}

#endif
