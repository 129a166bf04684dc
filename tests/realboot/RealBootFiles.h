#pragma once
// Files and images for the tests against Debian's bootloader images: a scratch folder,
// Intel HEX written and read, the test application and the flash a board holds once
// it is programmed, a row's name in test output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "RealBoards.h"
#include "TempDir.h"

namespace tarvex::test {

using Bytes = std::vector<uint8_t>;

struct BoardFolder : TempDir {
  BoardFolder() : TempDir("tarvex-realboot", &testing::Test::HasFailure) {}
};

inline std::string Hex2(uint32_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", v & 0xFF);
  return text;
}

// Intel HEX of the bytes at the given addresses, with extended linear address records.
inline void WriteHex(const std::string& path, const std::map<uint32_t, uint8_t>& bytes) {
  std::ofstream out(path);
  auto record = [&](uint32_t address, uint8_t type, const Bytes& data) {
    uint32_t sum = static_cast<uint32_t>(data.size()) + (address >> 8) + address + type;
    out << ':' << Hex2(static_cast<uint32_t>(data.size())) << Hex2(address >> 8) << Hex2(address) << Hex2(type);
    for (uint8_t b : data) {
      out << Hex2(b);
      sum += b;
    }
    out << Hex2(0x100 - (sum & 0xFF)) << '\n';
  };
  int64_t upper = -1;
  for (auto it = bytes.begin(); it != bytes.end();) {
    const uint32_t start = it->first;
    if (static_cast<int64_t>(start >> 16) != upper) {
      upper = start >> 16;
      record(0, 4, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
    }
    Bytes run;
    while (it != bytes.end() && it->first == start + run.size() && run.size() < 16 &&
           ((start + run.size()) & 0xFFFF) >= (start & 0xFFFF)) {
      run.push_back(it->second);
      ++it;
    }
    record(start & 0xFFFF, 0, run);
  }
  out << ":00000001FF\n";
}

// The bytes of an Intel HEX file (data and extended address records).
inline std::map<uint32_t, uint8_t> ReadHex(const std::string& path) {
  std::map<uint32_t, uint8_t> bytes;
  std::ifstream in(path);
  std::string line;
  uint32_t base = 0;
  while (std::getline(in, line)) {
    if (line.size() < 11 || line[0] != ':') continue;
    auto byte = [&](size_t k) { return static_cast<uint8_t>(std::stoul(line.substr(1 + 2 * k, 2), nullptr, 16)); };
    const uint8_t count = byte(0), type = byte(3);
    const uint32_t address = (byte(1) << 8) | byte(2);
    if (type == 0) {
      for (uint8_t k = 0; k < count; ++k) bytes[base + address + k] = byte(4 + k);
    } else if (type == 2) {
      base = ((byte(4) << 8) | byte(5)) << 4;
    } else if (type == 4) {
      base = ((byte(4) << 8) | byte(5)) << 16;
    }
  }
  return bytes;
}

// An application over several pages at 0, in each 64 KB segment of a larger flash (the
// extended address), and in the last page below the bootloader. It starts with
// "rjmp ." so that, once started, it stays put.
inline std::map<uint32_t, uint8_t> TestApplication(const RealBoard& board) {
  std::map<uint32_t, uint8_t> app;
  uint32_t x = 0x2545F491u;
  auto fill = [&](uint32_t from, uint32_t bytes) {
    for (uint32_t a = from; a < from + bytes; ++a) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      app[a] = static_cast<uint8_t>(x);
    }
  };
  fill(0, 3 * board.pageBytes + 40);  // a last page only partly filled
  for (uint32_t segment = 0x10000; segment < board.bootStart; segment += 0x10000) fill(segment, board.pageBytes);
  fill(board.bootStart - board.pageBytes, board.pageBytes);
  app[0] = 0xFF;
  app[1] = 0xCF;
  return app;
}

// The flash a board holds once the application is programmed: the bootloader's bytes
// in its section (those past the flash's end lay under the application's page 0, which
// the host's write replaced), the application's, the rest erased.
inline Bytes ExpectedFlash(const RealBoard& board, const std::map<uint32_t, uint8_t>& app) {
  Bytes flash(board.flashBytes, 0xFF);
  for (const auto& [address, value] : ReadHex(RealBoardImagePath(board))) {
    if (address < board.flashBytes) flash[address] = value;
  }
  for (const auto& [address, value] : app) flash[address] = value;
  return flash;
}

inline Bytes Padded(Bytes bytes, size_t size) {
  if (bytes.size() < size) bytes.resize(size, 0xFF);
  return bytes;
}

inline std::string RowName(const testing::TestParamInfo<RealBoard>& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

}  // namespace tarvex::test
