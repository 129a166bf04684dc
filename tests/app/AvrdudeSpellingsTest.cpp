// avrdude's spellings of tarvex-cli's options (-c, -p, -U, -D, -V, -C, attached
// values), as people and the upload recipes of arduino-cli and PlatformIO write them:
// what each line does to a board, and the refusals of the lines Tarvex cannot take.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "CliFixture.h"
#include "HexFile.h"
#include "Processes.h"
#include "Protocols.h"
#include "RealBootFiles.h"
#include "RealBoards.h"

namespace tarvex {
namespace {

using test::Process;
using test::ReadBytes;
using test::ReadText;
using Bytes = std::vector<uint8_t>;

const std::string kStkTarget = TARVEX_STK500_TARGET_EXE;
const std::string kSim = TARVEX_AVRSIM_EXE;

using test::Pattern;

std::map<uint32_t, uint8_t> AsMap(const Bytes& bytes) {
  std::map<uint32_t, uint8_t> m;
  for (uint32_t a = 0; a < bytes.size(); ++a) m[a] = bytes[a];
  return m;
}

// Intel HEX from address 0 without address records, as an EEPROM file must be.
void WriteHex(const std::string& path, const Bytes& bytes) { test::WriteHexFrom0(path, bytes); }

void WriteRaw(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

QJsonObject Json(const Process& cli) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(cli.Out())).object();
}

class AvrdudeSpellings : public test::CliFixture {
 protected:
  std::unique_ptr<Process> StartBoard(const std::string& name, std::vector<std::string> options, std::string& pty) {
    return StartPtyProgram(kStkTarget, name, std::move(options), pty);
  }
};

// -c takes every name of the protocol table and nothing else; -p avrdude's part names.
// A line refused got past the protocol and the part: the refusal names the protocol
// the name stood for (-l for a host-led one, -n 2 for one that serves a board a port).
TEST_F(AvrdudeSpellings, TakesTheTablesProtocolNamesAndAvrdudesPartNames) {
  test::WriteHex(dir + "/app.hex", AsMap(Pattern(300, 1)));
  for (const ProtocolRow& row : Protocols()) {
    std::vector<std::string> names = {std::string(row.name)};
    std::istringstream others{std::string(row.otherNames)};
    for (std::string n; others >> n;) names.push_back(n);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      if (row.protocol == Protocol::Tarvex) {
        // Ours takes -n 2 and goes to the port, which is not there.
        auto cli = RunCli({"-c", name, "-n", "2", "-P", dir + "/no-port", "-U", "flash:w:" + dir + "/app.hex"});
        EXPECT_EQ(cli->ExitCode(), 1) << cli->Err();
        continue;
      }
      const bool refusesLock = row.hostLed && !row.lockBits;
      auto cli = RunCli({"-c" + name, "-pm328p", refusesLock ? "-l" : "-n", refusesLock ? "1,1" : "2", "-P",
                         dir + "/no-port", "-Uflash:w:" + dir + "/app.hex"});
      EXPECT_EQ(cli->ExitCode(), 2);
      const std::string refusal = refusesLock
                                      ? "cannot be set through an " + std::string(row.label) + " bootloader"
                                      : "--protocol " + std::string(row.name) + " serves one board per port";
      EXPECT_NE(cli->Err().find(refusal), std::string::npos) << cli->Err();
    }
  }
  for (const char* part : {"m328p", "m2560", "m168", "m8", "m1280", "atmega328p", "ATmega2560", "m32u4", "atmega32u4"}) {
    SCOPED_TRACE(part);
    auto cli = RunCli({"-c", "arduino", "-p", part, "-l", "1,1", "-P", dir + "/no-port", "-U", "flash:w:" + dir + "/app.hex"});
    EXPECT_EQ(cli->ExitCode(), 2);
    EXPECT_NE(cli->Err().find("cannot be set through an STK500v1 bootloader"), std::string::npos) << cli->Err();
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : {Case{{"-c", "usbasp"}, "unknown protocol usbasp: one of " + ProtocolNameList(true)},
                        Case{{"-cjtag2"}, "unknown protocol jtag2: one of " + ProtocolNameList(true)},
                        Case{{"-c", "arduino", "-p", "t85"}, "unknown part t85; known: m8, m16,"}}) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-P", dir + "/no-port", "-U", "flash:w:" + dir + "/app.hex"});
    auto cli = RunCli(args);
    EXPECT_EQ(cli->ExitCode(), 2);
    EXPECT_NE(cli->Err().find(c.message), std::string::npos) << cli->Err();
  }
}

// One board, three lines without a command: -U ...:w: programs, :v: verifies, :r: reads;
// the formats of the items are honoured whatever the file's name.
TEST_F(AvrdudeSpellings, UpdateItemsBecomeProgramVerifyAndRead) {
  std::string pty;
  auto board = StartBoard("m168", {"--part", "m168", "--sessions", "4"}, pty);
  const Bytes image = Pattern(3000, 7);
  const Bytes eeprom = Pattern(200, 8);
  WriteRaw(dir + "/app.raw", image);  // raw, though the names do not say so
  WriteRaw(dir + "/data.raw", eeprom);
  WriteHex(dir + "/app.hex", image);
  WriteHex(dir + "/data.hex", eeprom);

  // arduino-cli's attached spellings, -D, -C of a file that is not there, -v twice, a w
  // and its v.
  auto cli = RunCli({"-C" + dir + "/avrdude.conf", "-v", "-v", "-patmega168", "-carduino", "-P" + pty, "-b115200", "-D",
                     "-Uflash:w:" + dir + "/app.raw:r", "-Ueeprom:w:" + dir + "/data.raw:r",
                     "-Uflash:v:" + dir + "/app.raw:r", "--json"});
  ASSERT_EQ(cli->ExitCode(), 0) << cli->Err();
  QJsonObject o = Json(*cli);
  EXPECT_EQ(o["protocol"].toString(), "stk500v1");
  EXPECT_EQ(o["verified"].toBool(), true) << cli->Out();
  EXPECT_EQ(o["bytes"].toObject()["flash"].toInt(), 3000 + 72);  // whole 128-byte pages
  for (const char* note : {"avrdude's configuration file, not read", "-D: the chip is not erased",
                           "verified as it is programmed"}) {
    EXPECT_NE(cli->Err().find(note), std::string::npos) << cli->Err();
  }

  // -V is --no-verify; the same line without -v says none of it.
  cli = RunCli({"-V", "-c", "arduino", "-P", pty, "-U", "flash:w:" + dir + "/app.hex", "--json"});
  ASSERT_EQ(cli->ExitCode(), 0) << cli->Err();
  EXPECT_EQ(Json(*cli)["verified"].toBool(), false) << cli->Out();
  EXPECT_EQ(cli->Err().find("-U flash:w:"), std::string::npos) << cli->Err();

  cli = RunCli({"-c", "arduino", "-P", pty, "-U", "flash:v:" + dir + "/app.hex:i", "-U",
                "eeprom:v:" + dir + "/data.hex", "--json"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Err();
  EXPECT_EQ(Json(*cli)["action"].toString(), "verify") << cli->Out();

  // :r whatever the name, :i whatever the name.
  cli = RunCli({"-c", "arduino", "-P", pty, "-U", "flash:r:" + dir + "/back.hex:r", "-U",
                "eeprom:r:" + dir + "/back-eeprom.bin:i", "--json"});
  ASSERT_EQ(cli->ExitCode(), 0) << cli->Err();
  EXPECT_EQ(Json(*cli)["action"].toString(), "read") << cli->Out();
  ASSERT_TRUE(board->Wait(5.0));
  EXPECT_TRUE(ReadBytes(dir + "/back.hex") == ReadBytes(dir + "/m168/flash.bin")) << "the flash read is not raw";
  const Bytes flash = ReadBytes(dir + "/m168/flash.bin");
  ASSERT_GE(flash.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  const std::map<uint32_t, uint8_t> eepromRead = test::ReadHex(dir + "/back-eeprom.bin");
  ASSERT_EQ(eepromRead.size(), 512u) << "the EEPROM read is not Intel HEX of every byte";
  for (uint32_t a = 0; a < eeprom.size(); ++a) ASSERT_EQ(eepromRead.at(a), eeprom[a]) << a;
}

// Lines Tarvex cannot take are refused before a port is opened, saying why, and leave
// no file behind.
TEST_F(AvrdudeSpellings, RefusesWhatItCannotDoWithExit2) {
  test::WriteHex(dir + "/app.hex", AsMap(Pattern(300, 3)));
  const std::string app = dir + "/app.hex";
  const std::string out = dir + "/out.hex";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : {
           Case{{"-U", "fuse:w:" + app}, "unknown memory fuse in -U fuse:w:" + app + ": flash or eeprom"},
           Case{{"-U", "flash:x:" + app}, "unknown operation x in -U flash:x:" + app + ": w (write), r (read) or v"},
           Case{{"-U", "flash:w:" + app + ":s"}, "format s in -U flash:w:" + app + ":s is not taken: i (Intel HEX)"},
           Case{{"-U", "flash:w"}, "-U flash:w is not MEMORY:OP:FILE[:FORMAT]"},
           Case{{"-U", "flash:w:" + app, "-U", "eeprom:r:" + out}, "reads the board and does not go with :w: or :v:"},
           Case{{"-U", "flash:r:" + out + ":e"}, "not as ELF (:e)"},
           Case{{"-U", "flash:w:" + dir + "/missing.hex:i"}, "the flash file " + dir + "/missing.hex does not exist"},
           Case{{"program", "-U", "flash:r:" + out}, "reads the board and does not go with program: give it to read"},
           Case{{"read", "-U", "flash:w:" + app}, "writes the board and does not go with read"},
           Case{{"-U", "flash:w:" + app, "-U", "flash:v:" + dir + "/other.hex"},
                "program checks the pages it writes, so it verifies only the file it writes (" + app + ")"},
           Case{{"-U", "flash:w:" + app, "-f", app}, "both name the flash file"},
           Case{{"-V", "-U", "flash:w:" + app, "-U", "flash:v:" + app}, "-V turns off the read-back"},
           // One format reads every file: auto, when they differ, tells raw only by a .bin name.
           Case{{"-U", "flash:w:" + app + ":i", "-U", "eeprom:w:" + dir + "/data.raw:r"},
                dir + "/data.raw would not be read as raw: give every -U item the same format"},
       }) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-c", "arduino", "-P", dir + "/no-port"});
    auto cli = RunCli(args);
    EXPECT_EQ(cli->ExitCode(), 2) << cli->Err();
    EXPECT_NE(cli->Err().find(c.message), std::string::npos) << cli->Err();
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// The upload lines of arduino-cli (tools.avrdude.upload.pattern) and of PlatformIO
// (upload_command with its upload_flags), as those tools substitute them, with
// tarvex-cli in avrdude's place, against Debian's Optiboot on the simulated ATmega328P.
TEST_F(AvrdudeSpellings, ArduinoCliAndPlatformioUploadLinesProgramOptiboot) {
  const test::RealBoard& board = test::RealBoardNamed("optiboot-atmega328p");
  if (const std::string why = test::MissingForRealBoard(board, kSim); !why.empty()) GTEST_SKIP() << why;
  const std::map<uint32_t, uint8_t> app = test::TestApplication(board);
  std::filesystem::create_directories(dir + "/build");
  test::WriteHex(dir + "/build/Blink.ino.hex", app);
  struct Line {
    std::string tool;
    std::vector<std::string> args;  // after the program's own path
  };
  const auto lines = [&](const std::string& port) {
    return std::vector<Line>{
        // "{cmd.path}" "-C{config.path}" {upload.verbose} {upload.verify} -p{build.mcu} -c{upload.protocol}
        //   "-P{serial.port}" -b{upload.speed} -D "-Uflash:w:{build.path}/{build.project_name}.hex:i"
        Line{"arduino-cli",
             {"-C/etc/avrdude.conf", "-q", "-q", "-patmega328p", "-carduino", "-P" + port, "-b115200", "-D",
              "-Uflash:w:" + dir + "/build/Blink.ino.hex:i"}},
        // upload_flags = -C $PROJECT_PACKAGES_DIR/tool-avrdude/avrdude.conf -p atmega328p -P $UPLOAD_PORT
        //   -b 115200 -c arduino; upload_command = tarvex-cli $UPLOAD_FLAGS -U flash:w:$SOURCE:i
        Line{"platformio",
             {"-C", dir + "/packages/tool-avrdude/avrdude.conf", "-p", "atmega328p", "-P", port, "-b", "115200", "-c",
              "arduino", "-U", "flash:w:" + dir + "/build/Blink.ino.hex:i"}},
    };
  };
  for (size_t k = 0; k < 2; ++k) {
    const std::string own = dir + "/board" + std::to_string(k);
    std::filesystem::create_directories(own);
    test::RealBoardOptions options;
    options.erasedLow = true;
    test::StartedBoard started = test::StartRealBoard(kSim, board, own, options);
    ASSERT_TRUE(started) << started.error;
    const Line line = lines(started.pty)[k];
    SCOPED_TRACE(line.tool);
    auto cli = RunCli(line.args, 240.0);
    ASSERT_EQ(cli->ExitCode(), 0) << cli->Out() << cli->Err();
    ASSERT_TRUE(started.WaitForApp(60.0)) << "the application did not start: " << started.sim->Err();
    const Bytes flash = ReadBytes(started.out + "/flash.bin");
    const Bytes want = test::ExpectedFlash(board, app);
    ASSERT_EQ(flash.size(), want.size());
    for (uint32_t a = 0; a < flash.size(); ++a) ASSERT_EQ(flash[a], want[a]) << "flash differs first at 0x" << std::hex << a;
  }
}

}  // namespace
}  // namespace tarvex
