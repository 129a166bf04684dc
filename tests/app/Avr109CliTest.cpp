// tarvex-cli --protocol avr109 against the virtual USB board: a board already in its
// bootloader is served at once; one running its sketch is touched, and its bootloader's
// port followed under a new name or the old one again.

#include <gtest/gtest.h>

#include <filesystem>

#include "CaterinaFixture.h"
#include "CliFixture.h"
#include "HexFile.h"

namespace tarvex::test {
namespace {

using Bytes = std::vector<uint8_t>;

class Avr109Cli : public CliFixture {
 protected:
  std::unique_ptr<CaterinaProcess> StartBoard(std::vector<std::string> options) {
    std::filesystem::create_directories(dir + "/board");
    options.insert(options.end(), {"--reenumerate-ms", "200"});
    return std::make_unique<CaterinaProcess>(kTarget, dir + "/board", options);
  }
  std::string Port(const std::string& name) const { return dir + "/board/" + name; }
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Avr109Cli, ProgramsABoardInItsBootloaderAtOnceThenReadsAndVerifiesItAfterATouch) {
  const Bytes flash = Pattern(2000, 3), eeprom = Pattern(40, 9);
  WriteHexFrom0(dir + "/app.hex", flash);
  WriteHexFrom0(dir + "/ee.hex", eeprom);
  for (const std::string name : {"ttyACM1", "ttyACM0"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir + "/board");
    // Its port vanishes as soon as it has answered the host's leave: no failure.
    auto board = StartBoard({"--start-in-bootloader", "--bootloader-name", name, "--sessions", "3", "--exit-ms", "0"});
    const std::string bootloader = Port(name), sketch = Port("ttyACM0");
    ASSERT_TRUE(board->Await("APPEARED bootloader " + bootloader));

    // Answering already: no touch, which it would ignore while its window ran out.
    auto program = RunCli({"program", "--protocol", "avr109", "-P", bootloader, "-f", dir + "/app.hex", "-e",
                           dir + "/ee.hex", "--json"});
    EXPECT_EQ(program->ExitCode(), 0) << program->Err();
    const std::string json = program->Out();
    EXPECT_TRUE(Has(json, "{\"port\":\"" + bootloader + "\",\"target\":1,\"protocol\":\"avr109\",\"device\":"
                          "\"ATmega32U4\",\"page_size\":128,")) << json;
    EXPECT_TRUE(Has(json, "\"verified\":true")) << json;
    EXPECT_FALSE(Has(json, "programmed_port")) << json;
    EXPECT_FALSE(Has(program->Err(), "touched")) << program->Err();
    ASSERT_TRUE(board->Await("APPEARED sketch " + sketch));

    // The sketch's port: touched, and the bootloader's port followed.
    auto read = RunCli({"read", "-c", "butterfly", "-P", sketch, "-o", dir + "/read.bin", "--eeprom-out",
                        dir + "/read-ee.bin", "--json", "-v"});
    EXPECT_EQ(read->ExitCode(), 0) << read->Err();
    const std::string err = read->Err();
    EXPECT_TRUE(Has(err, sketch + ": no AVR109 bootloader answered on " + sketch +
                             ": touched it at 1200 baud to start the board's bootloader")) << err;
    EXPECT_TRUE(Has(err, sketch + ": ports before the touch: " + sketch)) << err;
    EXPECT_TRUE(Has(err, name == "ttyACM1"
                             ? "the bootloader's port is " + bootloader + ", which appeared after the touch of " + sketch
                             : "the bootloader's port is " + sketch + ", which vanished after the touch and came back"))
        << err;
    EXPECT_TRUE(Has(read->Out(), "{\"port\":\"" + sketch + "\",\"programmed_port\":\"" + bootloader + "\",")) << read->Out();
    const Bytes readFlash = ReadBytes(dir + "/read.bin"), readEeprom = ReadBytes(dir + "/read-ee.bin");
    ASSERT_EQ(readFlash.size(), 32768u);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), readFlash.begin()));
    EXPECT_EQ(readFlash[2000], 0xFF);
    ASSERT_EQ(readEeprom.size(), 1024u);
    EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), readEeprom.begin()));
    ASSERT_TRUE(board->Await("APPEARED sketch " + sketch));

    auto verify = RunCli({"verify", "--protocol", "avr109", "-P", sketch, "-f", dir + "/app.hex", "-e", dir + "/ee.hex"});
    EXPECT_EQ(verify->ExitCode(), 0) << verify->Err();
    ASSERT_TRUE(board->Await("DONE"));
    ASSERT_TRUE(board->Proc().Wait(5));
    const Bytes dumped = ReadBytes(dir + "/board/out/session-3/flash.bin");
    ASSERT_EQ(dumped.size(), 32768u);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), dumped.begin()));
  }
}

// Two boards touched at once in one folder: each is programmed on a port of its own.
TEST_F(Avr109Cli, TwoBoardsTouchedAtOnceGetAPortEach) {
  const Bytes flash = Pattern(700, 4);
  WriteHexFrom0(dir + "/app.hex", flash);
  // Each takes longer to come back than the other's probe: both ports are new to both.
  std::filesystem::create_directories(dir + "/board");
  auto a = std::make_unique<CaterinaProcess>(kTarget, dir + "/board", std::vector<std::string>{
      "--sketch-name", "ttyACM0", "--bootloader-name", "ttyACM1", "--out", dir + "/a", "--reenumerate-ms", "1000"});
  auto b = std::make_unique<CaterinaProcess>(kTarget, dir + "/board", std::vector<std::string>{
      "--sketch-name", "ttyACM2", "--bootloader-name", "ttyACM3", "--out", dir + "/b", "--reenumerate-ms", "1000"});
  ASSERT_TRUE(a->Await("APPEARED sketch"));
  ASSERT_TRUE(b->Await("APPEARED sketch"));
  auto cli = RunCli({"program", "--protocol", "avr109", "-P", Port("ttyACM0"), "-P", Port("ttyACM2"), "-f",
                     dir + "/app.hex", "--json"});
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Err();
  const std::string json = cli->Out();
  const bool first = Has(json, "\"programmed_port\":\"" + Port("ttyACM1") + "\"");
  const bool second = Has(json, "\"programmed_port\":\"" + Port("ttyACM3") + "\"");
  EXPECT_TRUE(first && second) << json;
  for (auto* board : {a.get(), b.get()}) ASSERT_TRUE(board->Await("DONE"));
  for (const char* out : {"/a/flash.bin", "/b/flash.bin"}) {
    const Bytes dumped = ReadBytes(dir + out);
    ASSERT_EQ(dumped.size(), 32768u) << out;
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), dumped.begin())) << out;
  }
}

// A touch after which no port appears: the advice says what to do, and the JSON why.
TEST_F(Avr109Cli, NoBootloaderPortAfterTheTouchFailsWithWhatToDo) {
  WriteHexFrom0(dir + "/app.hex", Pattern(300, 1));
  std::filesystem::create_directories(dir + "/board");
  CaterinaProcess board(kTarget, dir + "/board", {"--reenumerate-ms", "15000"});
  const std::string sketch = Port("ttyACM0");
  ASSERT_TRUE(board.Await("APPEARED sketch " + sketch));
  auto cli = RunCli({"program", "--protocol", "avr109", "-P", sketch, "-f", dir + "/app.hex", "--json"});
  EXPECT_EQ(cli->ExitCode(), 1);
  const std::string advice =
      sketch + ": no bootloader's port appeared within 8 s of the 1200-baud touch of " + sketch +
      ": press the board's reset button twice quickly (its LED then pulses for 8 s) and run this again at once with "
      "the bootloader's port, if it has another name (`tarvex-cli ports` lists the ports); the touch starts the "
      "bootloader of the Leonardo, the Micro and the Pro Micro, not of other boards";
  EXPECT_TRUE(Has(cli->Err(), "tarvex-cli: " + advice)) << cli->Err();
  EXPECT_TRUE(Has(cli->Out(), "{\"port\":\"" + sketch + "\",\"result\":\"failed\",\"kind\":\"no-bootloader-port\","))
      << cli->Out();
  EXPECT_TRUE(board.Await("TOUCHED " + sketch));
}

}  // namespace
}  // namespace tarvex::test
