// The scripted STK500v1 bootloader on a pseudo-terminal, for the command line's
// tests: prints "PTY <path>", answers until it is told to leave programming mode,
// then writes flash.bin and eeprom.bin into --out, prints DONE and exits 0.
//
//   stk500-pty-target --part m168 [--signature 1E9406] [--corrupt-at ADDR]
//                     [--fail-page ADDR] [--silent] [--out DIR]

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ScriptedTarget.h"
#include "Stk500Engine.h"

using namespace tarvex::stk500;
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
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--part") part = next();
    else if (a == "--out") out = next();
    else if (a == "--signature") signature = next();
    else if (a == "--corrupt-at") corruptAt = std::strtol(next().c_str(), nullptr, 0);
    else if (a == "--fail-page") failPage = std::strtol(next().c_str(), nullptr, 0);
    else if (a == "--silent") silent = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  const auto chip = FindChipByPart(part);
  if (!chip) {
    std::fprintf(stderr, "unknown part %s\n", part.c_str());
    return 2;
  }
  ScriptedTarget target(*chip);
  if (signature.size() == 6) {
    for (int k = 0; k < 3; ++k) {
      target.signature[k] = static_cast<uint8_t>(std::stoi(signature.substr(2 * k, 2), nullptr, 16));
    }
  }
  if (corruptAt >= 0) target.corruptFlashAt = static_cast<uint32_t>(corruptAt);
  if (failPage >= 0) target.failWriteAt = static_cast<uint32_t>(failPage);
  if (silent) target.ignoreSyncs = 1 << 30;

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

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buffer[512];
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got <= 0) continue;
    for (ssize_t i = 0; i < got; ++i) target.WriteByte(buffer[i]);
    target.Flush();
    uint8_t answer[1024];
    int n;
    while ((n = target.Read(answer, sizeof answer)) > 0) {
      if (::write(master, answer, static_cast<size_t>(n)) != n) return 1;
    }
    if (target.CountOf(kLeaveProgMode) > 0) {
      if (!WriteFile(out + "/flash.bin", target.flash) || !WriteFile(out + "/eeprom.bin", target.eeprom)) return 1;
      std::printf("DONE\n");
      std::fflush(stdout);
      ::usleep(200 * 1000);  // let the host read the last answer before the pty goes
      return 0;
    }
  }
  return 1;
}
