#pragma once
// What the codec tests write requests with and feed answers through.

#include <cstdint>
#include <vector>

#include "Codec.h"

namespace tarvex::hostled::test {

using Bytes = std::vector<uint8_t>;

inline Bytes Encode(Codec& codec, Request request) {
  Bytes out;
  codec.Encode(request, out);
  return out;
}

inline Request Ask(Op op) {
  Request r;
  r.op = op;
  return r;
}

inline Request Read(Memory memory, uint32_t address, uint32_t length) {
  Request r;
  r.op = Op::Read;
  r.memory = memory;
  r.address = address;
  r.length = length;
  return r;
}

inline Request Write(Memory memory, uint32_t address, const Bytes& data) {
  Request r;
  r.op = Op::Write;
  r.memory = memory;
  r.address = address;
  r.length = static_cast<uint32_t>(data.size());
  r.data = data;
  return r;
}

// The answer fed byte by byte, up to the byte that ends it.
inline Taken Feed(Codec& codec, const Bytes& bytes) {
  Taken last = Taken::More;
  for (uint8_t b : bytes) {
    last = codec.Take(b);
    if (last != Taken::More) break;
  }
  return last;
}

}  // namespace tarvex::hostled::test
