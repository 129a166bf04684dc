// tarvex-cli against each of Debian's bootloader images on its simulated board, as a
// user with that board would run it: program (flash, and the EEPROM where the
// bootloader has one) with a flash erased and a flash filled at 0x0000, read, verify
// (a match, and a one-byte difference in the last page), and avrdude as the other
// side: what tarvex-cli writes, avrdude reads back; what avrdude writes, tarvex-cli
// verifies. The board's own dumps (flash.bin, eeprom.bin) are the judge.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "RealBootFiles.h"
#include "RealBoards.h"

namespace tarvex::test {
namespace {

const std::string kSim = TARVEX_AVRSIM_EXE;
const std::string kCli = TARVEX_CLI_EXE;
const std::string kAvrdude = TARVEX_AVRDUDE_EXE;

// EEPROM bytes from 0, a run at an odd address and the last byte.
std::map<uint32_t, uint8_t> TestEeprom(const RealBoard& board) {
  std::map<uint32_t, uint8_t> bytes;
  for (uint32_t k = 0; k < 32; ++k) bytes[k] = static_cast<uint8_t>(0x05 + 0x11 * k);
  for (uint32_t k = 0x41; k < 0x44; ++k) bytes[k] = static_cast<uint8_t>(0xA0 + k);
  bytes[board.eepromBytes - 1] = 0x42;
  return bytes;
}

// An EEPROM's Intel HEX, as avr-objcopy writes a .eep: data records and the end, no
// address records.
void WriteEepromHex(const std::string& path, const std::map<uint32_t, uint8_t>& bytes) {
  std::ofstream out(path);
  for (auto it = bytes.begin(); it != bytes.end();) {
    const uint32_t start = it->first;
    Bytes run;
    while (it != bytes.end() && it->first == start + run.size() && run.size() < 16) run.push_back((it++)->second);
    uint32_t sum = static_cast<uint32_t>(run.size()) + (start >> 8) + start;
    out << ':' << Hex2(static_cast<uint32_t>(run.size())) << Hex2(start >> 8) << Hex2(start) << "00";
    for (uint8_t b : run) {
      out << Hex2(b);
      sum += b;
    }
    out << Hex2(0x100 - (sum & 0xFF)) << '\n';
  }
  out << ":00000001FF\n";
}

Bytes Laid(const std::map<uint32_t, uint8_t>& bytes, uint32_t size) {
  Bytes out(size, 0xFF);
  for (const auto& [address, value] : bytes) out[address] = value;
  return out;
}

struct ToolRun {
  int exitCode = -1;
  std::string out;
};

ToolRun RunTool(const std::vector<std::string>& argv, const std::string& dir, const std::string& name) {
  Process tool(argv, dir, name);
  ToolRun run;
  EXPECT_TRUE(tool.Wait(240.0)) << name << " took more than 240 s";
  run.exitCode = tool.ExitCode();
  run.out = tool.Out() + tool.Err();
  return run;
}

// tarvex-cli with the board's protocol, rate and part, as its user would name them.
ToolRun Cli(const RealBoard& board, const StartedBoard& started, const std::string& dir, const std::string& command,
        std::vector<std::string> args) {
  std::vector<std::string> argv = {kCli,       command,       "-P", started.pty, "-b", std::to_string(board.baud),
                                   "--protocol", board.protocol, "-p", board.part};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv, dir, "cli-" + command);
}

class TarvexRealBoot : public testing::TestWithParam<RealBoard> {
 protected:
  void SetUp() override {
    if (const std::string missing = MissingForRealBoard(board, kSim); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_FALSE(dir.empty()) << "no scratch folder";
    app = TestApplication(board);
    WriteHex(dir + "/app.hex", app);
    eeprom = TestEeprom(board);
    WriteEepromHex(dir + "/eeprom.hex", eeprom);
  }

  StartedBoard Start(RealBoardOptions options = {}) {
    options.extra.insert(options.extra.end(), extra.begin(), extra.end());
    const std::string own = dir + "/" + std::to_string(++boards_);
    std::filesystem::create_directories(own);
    StartedBoard started = StartRealBoard(kSim, board, own, options);
    EXPECT_TRUE(started) << started.error;
    return started;
  }

  const RealBoard& board = GetParam();
  BoardFolder folder;
  const std::string& dir = folder.Path();
  std::map<uint32_t, uint8_t> app;
  std::map<uint32_t, uint8_t> eeprom;
  std::vector<std::string> extra;  // further tarvex-avrsim options for every board of the test

 private:
  int boards_ = 0;
};

TEST_P(TarvexRealBoot, ProgramsTheFlashAndTheEepromWhereTheBootloaderHasOne) {
  for (bool erasedLow : {true, false}) {
    SCOPED_TRACE(erasedLow ? "flash erased at 0x0000" : "flash filled at 0x0000");
    RealBoardOptions options;
    options.erasedLow = erasedLow;
    std::map<uint32_t, uint8_t> held = app;  // what the flash must hold after
    if (!erasedLow) {
      // What an older application left there: more pages than the new one writes.
      std::map<uint32_t, uint8_t> old;
      for (uint32_t a = 0; a < 8 * board.pageBytes; ++a) old[a] = static_cast<uint8_t>(a * 7 + 3);
      WriteHex(dir + "/old.hex", old);
      options.app = dir + "/old.hex";
      // The Mega 2560's bootloader erases the pages in order, from 0, whatever page it
      // is asked to write (up to 0x3C000): writing a page further on erases all below it.
      uint32_t erasedTo = 0;
      if (board.protocol == "stk500v2") {
        for (const auto& [address, value] : app) {
          if (address < 0x3C000) erasedTo = std::max(erasedTo, address - address % board.pageBytes + board.pageBytes);
        }
      }
      for (const auto& [address, value] : old) held.emplace(address, address < erasedTo ? 0xFF : value);
      // A page the new image writes is written whole: the old bytes of it are erased.
      for (uint32_t a = 0; a < 8 * board.pageBytes; ++a) {
        const uint32_t page = a - a % board.pageBytes;
        if (app.count(page) > 0 && app.count(a) == 0) held[a] = 0xFF;
      }
    }
    StartedBoard started = Start(options);
    ASSERT_TRUE(started);
    std::vector<std::string> args = {"-f", dir + "/app.hex", "--json"};
    if (board.eeprom) args.insert(args.end(), {"-e", dir + "/eeprom.hex"});
    const ToolRun run = Cli(board, started, dir, "program", args);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("\"verified\":true"), std::string::npos) << run.out;
    ASSERT_TRUE(started.WaitForApp(60.0)) << "the application did not start: " << started.sim->Err();
    const Bytes flash = ReadBytes(started.out + "/flash.bin");
    const Bytes want = ExpectedFlash(board, held);
    ASSERT_EQ(flash.size(), want.size());
    for (uint32_t a = 0; a < flash.size(); ++a) ASSERT_EQ(flash[a], want[a]) << "flash differs first at 0x" << std::hex << a;
    const Bytes eepromHeld = ReadBytes(started.out + "/eeprom.bin");
    EXPECT_EQ(eepromHeld, Laid(board.eeprom ? eeprom : std::map<uint32_t, uint8_t>{}, board.eepromBytes));
  }
}

// A bootloader without EEPROM support is refused before anything of the EEPROM is
// written, with the flash as it was, for programming and for reading.
class TarvexRealBootNoEeprom : public TarvexRealBoot {};

TEST_P(TarvexRealBootNoEeprom, ABootloaderWithoutEepromIsRefusedAndNothingIsWritten) {
  for (bool erasedLow : {true, false}) {
    SCOPED_TRACE(erasedLow ? "flash erased at 0x0000" : "flash filled at 0x0000");
    RealBoardOptions options;
    options.erasedLow = erasedLow;
    if (!erasedLow) options.app = dir + "/app.hex";
    StartedBoard started = Start(options);
    ASSERT_TRUE(started);
    const ToolRun run = Cli(board, started, dir, "program", {"-e", dir + "/eeprom.hex"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("the bootloader does not program the EEPROM"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("OK"), std::string::npos) << run.out;
    ASSERT_TRUE(started.WaitForApp(60.0)) << started.sim->Err();
    const Bytes flash = ReadBytes(started.out + "/flash.bin");
    const Bytes want = ExpectedFlash(board, erasedLow ? std::map<uint32_t, uint8_t>{} : app);
    EXPECT_TRUE(flash == want) << "the flash changed";
    EXPECT_EQ(ReadBytes(started.out + "/eeprom.bin"), Bytes(board.eepromBytes, 0xFF));
  }
  StartedBoard started = Start();
  ASSERT_TRUE(started);
  const ToolRun run = Cli(board, started, dir, "read", {"-o", dir + "/f.hex", "--eeprom-out", dir + "/e.bin"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("the bootloader cannot read the EEPROM"), std::string::npos) << run.out;
  EXPECT_FALSE(std::filesystem::exists(dir + "/e.bin"));
}

// read gives the board's memories byte for byte; verify finds them equal, and finds a
// byte changed in the last page below the bootloader, writing nothing.
TEST_P(TarvexRealBoot, ReadsAndVerifiesWhatTheBoardHolds) {
  RealBoardOptions options;
  options.app = dir + "/app.hex";
  if (board.eeprom) {
    const Bytes image = Laid(eeprom, board.eepromBytes);
    std::ofstream(dir + "/eeprom-init.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    options.eepromInit = dir + "/eeprom-init.bin";
  }
  {
    StartedBoard started = Start(options);
    ASSERT_TRUE(started);
    std::vector<std::string> args = {"-o", dir + "/flash.bin"};
    if (board.eeprom) args.insert(args.end(), {"--eeprom-out", dir + "/eeprom.bin"});
    const ToolRun run = Cli(board, started, dir, "read", args);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    ASSERT_TRUE(started.WaitForApp(60.0)) << started.sim->Err();
    EXPECT_TRUE(ReadBytes(dir + "/flash.bin") == ReadBytes(started.out + "/flash.bin")) << "the flash read differs";
    EXPECT_TRUE(ReadBytes(dir + "/flash.bin") == ExpectedFlash(board, app));
    if (board.eeprom) {
      EXPECT_EQ(ReadBytes(dir + "/eeprom.bin"), Laid(eeprom, board.eepromBytes));
    }
  }
  {
    StartedBoard started = Start(options);
    ASSERT_TRUE(started);
    std::vector<std::string> args = {"-f", dir + "/app.hex"};
    if (board.eeprom) args.insert(args.end(), {"-e", dir + "/eeprom.hex"});
    const ToolRun run = Cli(board, started, dir, "verify", args);
    EXPECT_EQ(run.exitCode, 0) << run.out;
  }
  {
    std::map<uint32_t, uint8_t> changed = app;
    const uint32_t at = board.bootStart - board.pageBytes + 5;
    changed[at] = static_cast<uint8_t>(~changed[at]);
    WriteHex(dir + "/changed.hex", changed);
    StartedBoard started = Start(options);
    ASSERT_TRUE(started);
    const ToolRun run = Cli(board, started, dir, "verify", {"-f", dir + "/changed.hex"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    char where[64];
    std::snprintf(where, sizeof where, "flash differs at 0x%04X", at);
    EXPECT_NE(run.out.find(where), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(1 byte differs)"), std::string::npos) << run.out;
    ASSERT_TRUE(started.WaitForApp(60.0)) << started.sim->Err();
    EXPECT_TRUE(ReadBytes(started.out + "/flash.bin") == ExpectedFlash(board, app)) << "verify wrote to the flash";
  }
}

// avrdude as the other side, on the same board: it reads back what tarvex-cli wrote,
// and tarvex-cli verifies what it wrote.
class TarvexRealBootAvrdude : public TarvexRealBoot {};

TEST_P(TarvexRealBootAvrdude, AvrdudeAgreesOnTheFlash) {
  if (kAvrdude.empty()) GTEST_SKIP() << "avrdude is missing (Debian: avrdude)";
  extra = {"--sessions", "2"};  // the board stays for the second host
  const std::vector<std::string> avrdude = {kAvrdude, "-c", board.protocol == "stk500v2" ? "wiring" : "arduino",
                                            "-p", board.part, "-b", std::to_string(board.baud)};
  {
    StartedBoard started = Start();
    ASSERT_TRUE(started);
    const ToolRun run = Cli(board, started, dir, "program", {"-f", dir + "/app.hex"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    std::vector<std::string> argv = avrdude;
    argv.insert(argv.end(), {"-P", started.pty, "-U", "flash:r:" + dir + "/back.bin:r"});
    const ToolRun back = RunTool(argv, dir, "avrdude-read");
    EXPECT_EQ(back.exitCode, 0) << back.out;
    EXPECT_TRUE(Padded(ReadBytes(dir + "/back.bin"), board.flashBytes) == ExpectedFlash(board, app))
        << "avrdude read other than tarvex-cli wrote";
  }
  {
    StartedBoard started = Start();
    ASSERT_TRUE(started);
    std::vector<std::string> argv = avrdude;
    argv.insert(argv.end(), {"-P", started.pty, "-D", "-U", "flash:w:" + dir + "/app.hex:i"});
    const ToolRun wrote = RunTool(argv, dir, "avrdude-write");
    EXPECT_EQ(wrote.exitCode, 0) << wrote.out;
    const ToolRun run = Cli(board, started, dir, "verify", {"-f", dir + "/app.hex"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
  }
}

// The board's owner knows neither protocol nor rate: --protocol auto with no -b finds
// both, and programs, reads and verifies as with them named.
TEST_P(TarvexRealBoot, AutoFindsTheProtocolAndTheRateToProgramReadAndVerify) {
  const auto autoCli = [&](const StartedBoard& started, const std::string& command, std::vector<std::string> args) {
    std::vector<std::string> argv = {kCli, command, "-P", started.pty, "--protocol", "auto"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, dir, "cli-auto-" + command);
  };
  const std::string found = "\"protocol\":\"" + board.protocol + "\",\"baud\":" + std::to_string(board.baud) + ",";
  // A sync at a wrong rate may start the application (ATmegaBOOT's does): on a cable
  // the board then runs it until the next reset, so the simulated board stays for the
  // host's next open instead of ending with its first start.
  extra = {"--sessions", "6"};
  {
    StartedBoard started = Start();
    ASSERT_TRUE(started);
    std::vector<std::string> args = {"-f", dir + "/app.hex", "--json"};
    if (board.eeprom) args.insert(args.end(), {"-e", dir + "/eeprom.hex"});
    const ToolRun run = autoCli(started, "program", args);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find(found), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"verified\":true"), std::string::npos) << run.out;
    ASSERT_TRUE(started.WaitForLastApp(20.0, 2.0)) << started.sim->Err();
    std::string last;  // the dumps of the last start
    for (int k = 1; std::filesystem::exists(started.out + "/session-" + std::to_string(k)); ++k) {
      last = started.out + "/session-" + std::to_string(k);
    }
    ASSERT_FALSE(last.empty()) << "no dumps";
    EXPECT_TRUE(ReadBytes(last + "/flash.bin") == ExpectedFlash(board, app)) << "the flash differs";
    EXPECT_EQ(ReadBytes(last + "/eeprom.bin"),
              Laid(board.eeprom ? eeprom : std::map<uint32_t, uint8_t>{}, board.eepromBytes));
  }
  RealBoardOptions options;
  options.app = dir + "/app.hex";
  {
    StartedBoard started = Start(options);
    ASSERT_TRUE(started);
    const ToolRun run = autoCli(started, "read", {"-o", dir + "/auto.bin", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find(found), std::string::npos) << run.out;
    EXPECT_TRUE(ReadBytes(dir + "/auto.bin") == ExpectedFlash(board, app)) << "the flash read differs";
  }
  {
    StartedBoard started = Start(options);
    ASSERT_TRUE(started);
    const ToolRun run = autoCli(started, "verify", {"-f", dir + "/app.hex"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("found " + std::string(board.protocol == "stk500v2" ? "STK500v2" : "STK500v1") + " at " +
                           std::to_string(board.baud) + " baud"),
              std::string::npos)
        << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, TarvexRealBoot, testing::ValuesIn(RealBoards()), RowName);

std::vector<RealBoard> BoardsWithoutEeprom() {
  std::vector<RealBoard> rows;
  for (const RealBoard& board : RealBoards()) {
    if (!board.eeprom) rows.push_back(board);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Images, TarvexRealBootNoEeprom, testing::ValuesIn(BoardsWithoutEeprom()), RowName);

// Optiboot on the 168 and 328P leaves by a watchdog reset, and on these chips the
// watchdog stays on after it: the test application, which does not stop it, is reset
// again and again until the next host comes, so the same board is not there for it.
std::vector<RealBoard> BoardsThatWaitForTheNextHost() {
  std::vector<RealBoard> rows;
  for (const RealBoard& board : RealBoards()) {
    if (board.externalReset && !board.wrapImage) rows.push_back(board);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Images, TarvexRealBootAvrdude, testing::ValuesIn(BoardsThatWaitForTheNextHost()), RowName);

}  // namespace
}  // namespace tarvex::test
