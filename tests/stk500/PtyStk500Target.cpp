// The scripted STK500v1 bootloader on a pseudo-terminal, for the command line's and
// the window's tests: prints "PTY <path>", answers until it is told to leave
// programming mode, then writes flash.bin and eeprom.bin into --out, prints DONE and
// exits 0. With --sessions N it does so N times on the same memories (program, then
// read...); with --boards N a fresh board takes its place after each, until the Nth:
// the files go into --out/board-K and each prints "DONE K".
//
//   stk500-pty-target --part m168 [--signature 1E9406] [--corrupt-at ADDR]
//                     [--fail-page ADDR] [--silent] [--vanish-after N] [--no-eeprom]
//                     [--long-reads cut|low-byte|repeat-page|nosync|late] [--out DIR] [--sessions N]
//                     [--boards N]
//                     [--baud B [--page-ms T] [--eeprom-ms T]]

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "ScriptedTarget.h"

using namespace tarvex;
using namespace tarvex::hostled::stk500v1;
using tarvex::stk500::test::Command;
using tarvex::stk500::test::ScriptedTarget;

namespace {

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string part = "m168";
  std::string out = ".";
  std::string signature;
  long corruptAt = -1;
  long failPage = -1;
  bool silent = false;
  bool noEeprom = false;  // EEPROM commands read and write the flash, as a bootloader built without them
  long vanishAfter = -1;  // commands answered before the line goes away
  int sessions = 1;
  std::string longReads;  // how flash reads longer than a page are answered (ScriptedTarget::LongReads)
  uint32_t baud = 0;
  double pageMs = 4.5;
  double eepromMs = 3.4;
  int boards = 1;
  const bool trace = std::getenv("STK500_TRACE") != nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--part") part = next();
    else if (a == "--out") out = next();
    else if (a == "--signature") signature = next();
    else if (a == "--corrupt-at") corruptAt = std::strtol(next().c_str(), nullptr, 0);
    else if (a == "--fail-page") failPage = std::strtol(next().c_str(), nullptr, 0);
    else if (a == "--silent") silent = true;
    else if (a == "--no-eeprom") noEeprom = true;
    else if (a == "--long-reads") longReads = next();
    else if (a == "--vanish-after") vanishAfter = std::strtol(next().c_str(), nullptr, 0);
    else if (a == "--sessions") sessions = std::atoi(next().c_str());
    else if (a == "--baud") baud = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
    else if (a == "--page-ms") pageMs = std::strtod(next().c_str(), nullptr);
    else if (a == "--eeprom-ms") eepromMs = std::strtod(next().c_str(), nullptr);
    else if (a == "--boards") boards = std::max(1, std::atoi(next().c_str()));
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  const auto chip = FindChip(part);
  if (!chip) {
    std::fprintf(stderr, "unknown part %s\n", part.c_str());
    return 2;
  }
  using LongReads = ScriptedTarget::LongReads;
  LongReads longReadsAnswer = LongReads::Whole;
  if (longReads == "cut") longReadsAnswer = LongReads::Cut;
  else if (longReads == "low-byte") longReadsAnswer = LongReads::LowByte;
  else if (longReads == "repeat-page") longReadsAnswer = LongReads::RepeatPage;
  else if (longReads == "nosync") longReadsAnswer = LongReads::NoSync;
  else if (longReads == "late") longReadsAnswer = LongReads::Late;
  else if (!longReads.empty()) {
    std::fprintf(stderr, "unknown --long-reads %s\n", longReads.c_str());
    return 2;
  }
  std::unique_ptr<ScriptedTarget> board;
  const auto freshBoard = [&] {
    board = std::make_unique<ScriptedTarget>(*chip);
    ScriptedTarget& target = *board;
    target.readChunk = 1024;  // every answer whole, as it goes on the wire (a 256-byte read's is 258 bytes)
    if (signature.size() == 6) {
      for (int k = 0; k < 3; ++k) {
        target.signature[k] = static_cast<uint8_t>(std::stoi(signature.substr(2 * k, 2), nullptr, 16));
      }
    }
    if (corruptAt >= 0) target.corruptFlashAt = static_cast<uint32_t>(corruptAt);
    if (failPage >= 0) target.failWriteAt = static_cast<uint32_t>(failPage);
    if (silent) target.ignoreSyncs = 1 << 30;
    target.eepromIsFlash = noEeprom;
    target.longReads = longReadsAnswer;
  };
  freshBoard();

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 1;
  const char* name = ::ptsname(master);
  // Our own slave descriptor keeps the master from reading EIO between host opens.
  const int slave = ::open(name, O_RDWR | O_NOCTTY);
  termios tio{};
  ::tcgetattr(slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave, TCSANOW, &tio);
  std::printf("PTY %s\n", name);
  std::fflush(stdout);

  // With --baud, the line and the chip take their time: every byte 10 bit times
  // on the wire each way, a flash page write --page-ms after its last byte, an
  // EEPROM byte --eeprom-ms. The chip reads nothing while it writes or sends more
  // than its two-byte transmit buffer holds; a host byte arriving then, beyond the
  // two its receive buffer holds, is an overrun (counted, printed at the end).
  const double byteS = baud > 0 ? 10.0 / baud : 0.0;
  double lastArrival = 0;  // seconds on the steady clock
  double chipFree = 0;
  int waitingWhileBusy = 0;
  int overruns = 0;
  const auto now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const auto sleepUntil = [&](double t) {
    const double d = t - now();
    if (d > 0) ::usleep(static_cast<useconds_t>(d * 1e6));
  };
  const double deadline = now() + 60;
  int served = 0;       // runs that left programming mode, on every board
  int runsOnBoard = 0;  // of them, on the board now on the line
  while (now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buffer[512];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) continue;
    if (trace) {
      for (ssize_t i = 0; i < got; ++i) std::fprintf(stderr, "%02X ", buffer[i]);
      std::fprintf(stderr, "<- host\n");
    }
    const double readAt = now();
    for (ssize_t i = 0; i < got; ++i) {
      ScriptedTarget& target = *board;
      const double arrival = std::max(readAt, lastArrival) + byteS;
      lastArrival = arrival;
      if (arrival < chipFree && ++waitingWhileBusy > 2) ++overruns;
      const size_t before = target.Commands().size();
      target.WriteByte(buffer[i]);
      target.Flush();
      uint8_t answer[1024];
      const int n = target.Read(answer, sizeof answer);
      if (n <= 0) continue;
      double work = 0;
      if (target.Commands().size() > before) {
        const Command& c = target.Commands().back();
        if (c.code == kProgPage && c.args.size() >= 3) {
          const uint32_t bytes = c.args[0] << 8 | c.args[1];
          work = (c.args[2] == kMemFlash ? pageMs : bytes * eepromMs) / 1000.0;
        }
      }
      const double start = std::max(arrival, chipFree);
      chipFree = start + work + std::max(0, n - 2) * byteS;
      waitingWhileBusy = 0;
      sleepUntil(start + work + n * byteS);
      if (trace) {
        for (int k = 0; k < n; ++k) std::fprintf(stderr, "%02X ", answer[k]);
        std::fprintf(stderr, "-> host\n");
      }
      if (::write(master, answer, static_cast<size_t>(n)) != n) return 1;
      if (vanishAfter >= 0 && static_cast<long>(target.Commands().size()) >= vanishAfter) {
        ::close(slave);
        ::close(master);
        return 3;
      }
    }
    if (board->CountOf(kLeaveProgMode) > runsOnBoard) {
      ++served;
      ++runsOnBoard;
      const std::string dir = boards > 1 ? out + "/board-" + std::to_string(served) : out;
      if (boards > 1) ::mkdir(dir.c_str(), 0700);
      if (!WriteFile(dir + "/flash.bin", board->flash) || !WriteFile(dir + "/eeprom.bin", board->eeprom)) return 1;
      if (served < boards) {
        std::printf("DONE %d\n", served);
        std::fflush(stdout);
        freshBoard();
        runsOnBoard = 0;
        continue;
      }
      std::printf("DONE overruns %d\n", overruns);
      std::fflush(stdout);
      if (served < sessions) continue;
      ::usleep(200 * 1000);  // let the host read the last answer before the pty goes
      return overruns == 0 ? 0 : 1;
    }
  }
  return 1;
}
