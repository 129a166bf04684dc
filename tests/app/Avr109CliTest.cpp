// tarvex-cli --protocol avr109 against the virtual USB board: a board already in its
// bootloader is served at once; one running its sketch is touched, and its bootloader's
// port followed under a new name or the old one again.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "Processes.h"

#include "CaterinaFixture.h"
#include "CliFixture.h"
#include "HexFile.h"

namespace tarvex::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs the command-line tool as a child process against a simulated board that puts its serial
// ports into a scratch folder and prints a line for each event. The tests await those lines
// (APPEARED, TOUCHED, DONE) to keep in step with the board, then check the tool's exit code, its
// JSON, its messages on the error stream and the flash the board dumped. A board's port has to be
// awaited before the tool starts, since the tool is given that port by name. The bench fixture
// further down adds a numbered image, so that a dump tells which target of a run wrote it.
class Avr109Cli : public CliFixture {
 protected:
  // Appends a 200 ms re-enumeration time to the caller's options. A test that needs another time
  // constructs CaterinaProcess itself and makes the board folder on its own.
  std::unique_ptr<CaterinaProcess> StartBoard(std::vector<std::string> options) {
    std::filesystem::create_directories(dir + "/board");
    options.insert(options.end(), {"--reenumerate-ms", "200"});
    return std::make_unique<CaterinaProcess>(kTarget, dir + "/board", options);
  }
  std::string Port(const std::string& name) const { return dir + "/board/" + name; }
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The three tool runs use up the board's three sessions in order: program, read, verify. Flash and
// EEPROM carry over from one to the next, so the later runs check what the first one wrote.
TEST_F(Avr109Cli, ProgramsABoardInItsBootloaderAtOnceThenReadsAndVerifiesItAfterATouch) {
  const Bytes flash = Pattern(2000, 3), eeprom = Pattern(40, 9);
  WriteHexFrom0(dir + "/app.hex", flash);
  WriteHexFrom0(dir + "/ee.hex", eeprom);
  // In the first round the bootloader has a port name of its own; in the second it shares ttyACM0
  // with the sketch, so a listing of names alone cannot tell the two apart.
  for (const std::string name : {"ttyACM1", "ttyACM0"}) {
    SCOPED_TRACE(name);
    // The second round must not find the first round's ports or dumps: an old session-3/flash.bin
    // holds the same image and would pass the last check.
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
    // This field belongs to runs that touched the board, not to runs where two names differ: the
    // read below expects it even in the round where both ports are ttyACM0.
    EXPECT_FALSE(Has(json, "programmed_port")) << json;
    EXPECT_FALSE(Has(program->Err(), "touched")) << program->Err();
    // The board has to be back in its sketch before the read starts, or the tool would meet the
    // bootloader, or no port, instead of a sketch to touch.
    ASSERT_TRUE(board->Await("APPEARED sketch " + sketch));

    // The sketch's port: touched, and the bootloader's port followed.
    auto read = RunCli({"read", "-c", "butterfly", "-P", sketch, "-o", dir + "/read.bin", "--eeprom-out",
                        dir + "/read-ee.bin", "--json", "-v"});
    EXPECT_EQ(read->ExitCode(), 0) << read->Err();
    const std::string err = read->Err();
    EXPECT_TRUE(Has(err, sketch + ": no AVR109 bootloader answered on " + sketch +
                             ": touched it at 1200 baud to start the board's bootloader")) << err;
    EXPECT_TRUE(Has(err, sketch + ": ports before the touch: " + sketch)) << err;
    // A new name is recognised by its appearing. The old name is listed before and after the
    // touch, so there the tool has to see it go away and return.
    EXPECT_TRUE(Has(err, name == "ttyACM1"
                             ? "the bootloader's port is " + bootloader + ", which appeared after the touch of " + sketch
                             : "the bootloader's port is " + sketch + ", which vanished after the touch and came back"))
        << err;
    EXPECT_TRUE(Has(read->Out(), "{\"port\":\"" + sketch + "\",\"programmed_port\":\"" + bootloader + "\",")) << read->Out();
    const Bytes readFlash = ReadBytes(dir + "/read.bin"), readEeprom = ReadBytes(dir + "/read-ee.bin");
    // The read covers the whole 32 KiB, not just the programmed part. The size is asserted first
    // because std::equal would otherwise run past the end of a short vector.
    ASSERT_EQ(readFlash.size(), 32768u);
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), readFlash.begin()));
    // The image fills addresses 0 to 1999, so 2000 is the first byte that must still be erased.
    EXPECT_EQ(readFlash[2000], 0xFF);
    ASSERT_EQ(readEeprom.size(), 1024u);
    EXPECT_TRUE(std::equal(eeprom.begin(), eeprom.end(), readEeprom.begin()));
    // Reading ends a session as programming does: the sketch's port must return before the verify
    // can touch it.
    ASSERT_TRUE(board->Await("APPEARED sketch " + sketch));

    auto verify = RunCli({"verify", "--protocol", "avr109", "-P", sketch, "-f", dir + "/app.hex", "-e", dir + "/ee.hex"});
    EXPECT_EQ(verify->ExitCode(), 0) << verify->Err();
    // DONE and the exit of the process come before the dump is read, so the file is finished by
    // then. As the dump of the third session, it also shows that reading and verifying left the
    // flash as programmed.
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
  // The boards share one folder, so their four port names must differ, and each gets its own
  // output folder to keep the dumps apart.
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
  // Which sketch port led to which bootloader port is left open. Were both targets programmed
  // through one port, the other's name would be missing here.
  const bool first = Has(json, "\"programmed_port\":\"" + Port("ttyACM1") + "\"");
  const bool second = Has(json, "\"programmed_port\":\"" + Port("ttyACM3") + "\"");
  EXPECT_TRUE(first && second) << json;
  for (auto* board : {a.get(), b.get()}) ASSERT_TRUE(board->Await("DONE"));
  // Both boards get the same image, so the dumps show that each was programmed, not which target
  // did it.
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
  // The bootloader would come back after 15 s, well past the 8 s the tool waits, so the touch
  // succeeds but no port follows it in time.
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
  // Shows that the run failed after a real touch and not before one.
  EXPECT_TRUE(board.Await("TOUCHED " + sketch));
}

// ---------------------------------------------------------------------------
// Board after board: a bench of USB boards, each unplugged once done and the next
// plugged in on the same port name.

class Avr109Bench : public Avr109Cli {
 protected:
  void SetUp() override {
    Avr109Cli::SetUp();
    // With 1500 bytes, the number at 0x10 to 0x13 replaces bytes inside the image instead of
    // extending it, and address 1500 is the first that stays erased.
    image = Pattern(1500, 5);
    WriteHexFrom0(dir + "/app.hex", image);
  }
  // Each board numbered into its flash: a dump that holds the image and its own number
  // was programmed by itself, not left over from a board before it.
  std::vector<std::string> Program(std::vector<std::string> more) const {
    // The counter file outlives a run and holds the next number, so a test that runs the tool
    // twice removes it to begin at 1000 again. The caller's options go last.
    std::vector<std::string> args = {"program", "--protocol", "avr109", "-P", Port("ttyACM0"), "-f", dir + "/app.hex",
                                     "--serial", "1000", "--serial-at", "flash:0x10", "--serial-format", "u32le",
                                     "--serial-file", dir + "/counter", "--json"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // A bench: the sketch runs a second before each board is unplugged.
  std::unique_ptr<CaterinaProcess> StartBench(int boards, std::vector<std::string> more = {}) {
    std::vector<std::string> options = {"--boards", std::to_string(boards), "--unplug-after-ms", "1000", "--plug-ms",
                                        "600"};
    options.insert(options.end(), more.begin(), more.end());
    return StartBoard(options);
  }
  // Checks one dump against the image with the given number patched in. An ASSERT in here leaves
  // only this function; the calling test goes on to its next board.
  void ExpectBoard(const std::string& out, uint32_t number) {
    SCOPED_TRACE(out);
    const std::string path = dir + "/board/out/" + out + "/flash.bin";
    // The tool may exit before the board has finished its dump, so this waits for the file to
    // exist and to have its full size. Existence is tested first, so that a missing file is not
    // read.
    ASSERT_TRUE(RunUntilTrue([&] { return std::filesystem::exists(path) && ReadBytes(path).size() == 32768u; }, 5.0));
    Bytes expected = image;
    // Little-endian, as u32le asks: 1000 is 0x3E8, which gives E8 03 00 00 at 0x10 to 0x13.
    for (int i = 0; i < 4; ++i) expected[0x10 + i] = static_cast<uint8_t>(number >> (8 * i));
    const Bytes dumped = ReadBytes(path);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dumped.begin()));
    EXPECT_EQ(dumped[image.size()], 0xFF);
  }
  // Moves on by one character after each match, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // What every board is given, apart from the four bytes of its number.
  Bytes image;
};

TEST_F(Avr109Bench, ThreeBoardsOneAfterAnotherEachProgrammedOnce) {
  auto bench = StartBench(3);
  ASSERT_TRUE(bench->Await("APPEARED sketch"));
  auto cli = RunCli(Program({"-n", "3", "--timeout", "20"}), 60.0);
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Err();
  const std::string err = cli->Err(), sketch = Port("ttyACM0");
  EXPECT_EQ(Count(cli->Out(), "\"result\":\"ok\""), 3) << cli->Out();
  for (int k = 1; k <= 3; ++k) {
    // The comma closes the number, so that target 1 is not found in a target 10.
    EXPECT_TRUE(Has(cli->Out(), "\"target\":" + std::to_string(k) + ",")) << cli->Out();
  }
  // Only the first two targets are followed by another board, so the prompt is looked for after
  // those.
  for (const std::string k : {"1", "2"}) {
    EXPECT_TRUE(Has(err, sketch + ": target " + k + " done: unplug it and plug in the next board")) << err;
  }
  EXPECT_TRUE(Has(err, sketch + ": a board plugged in for target 3")) << err;
  EXPECT_TRUE(Has(err, sketch + ": 3 targets served: 3 OK, 0 failed")) << err;
  ASSERT_TRUE(bench->Await("DONE", 15.0));
  // Board 1 carries 1000, board 2 1001 and board 3 1002: numbers are handed out in the order the
  // boards were plugged in.
  for (uint32_t k = 1; k <= 3; ++k) ExpectBoard("board-" + std::to_string(k), 999 + k);
  // One touch a board: none was programmed twice.
  int touches = 0;
  // rfind with position 0 matches only at the start of the line, and the comparison adds 1 or 0.
  // DONE was awaited above, so the touches of all three boards have been printed.
  for (const std::string& line : bench->Lines()) touches += line.rfind("TOUCHED", 0) == 0;
  EXPECT_EQ(touches, 3);
}

// A count of 0 sets no last target, so the run goes on until SIGINT. That counts as a normal end:
// exit code 0 and the usual summary.
TEST_F(Avr109Bench, UntilInterruptedEndsWithTheCount) {
  auto bench = StartBench(3);
  ASSERT_TRUE(bench->Await("APPEARED sketch"));
  auto cli = Cli(Program({"-n", "0", "--timeout", "0"}));
  // Cli is used here instead of RunCli because the test has to act while the tool is still
  // running. The second board keeps running its sketch for a second after its result, which leaves
  // time for the signal to arrive before a third board is there.
  ASSERT_TRUE(RunUntilTrue([&] { return Count(cli->Out(), "\"result\":\"ok\"") >= 2; }, 40.0)) << cli->Err();
  // Between boards, waiting for the next to be plugged in.
  ::kill(cli->Pid(), SIGINT);
  ASSERT_TRUE(cli->Wait(5.0));
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Err();
  EXPECT_TRUE(Has(cli->Err(), Port("ttyACM0") + ": 2 targets served: 2 OK, 0 failed")) << cli->Err();
  for (uint32_t k = 1; k <= 2; ++k) ExpectBoard("board-" + std::to_string(k), 999 + k);
}

// The bench runs out of boards: the port that does not come back ends the run with the count.
TEST_F(Avr109Bench, APortThatDoesNotComeBackEndsWithTheCount) {
  const std::string sketch = Port("ttyACM0");
  // The same shortage ends in two ways: a run asked for 3 has missed its count and exits with 1,
  // while an open-ended run exits with 0.
  struct Case {
    std::string count;
    int exit;
    std::string message;
  };
  for (const Case& c : {Case{"3", 1, sketch + " did not come back within 3 s (2 of 3 served): is the next board "
                                             "plugged in?"},
                        Case{"0", 0, sketch + ": did not come back within 3 s, 2 served"}}) {
    SCOPED_TRACE(c.count);
    std::filesystem::remove_all(dir + "/board");
    // Left in place, the counter would go on at 1002 in the second round, and the boards would not
    // hold the 1000 and 1001 expected below.
    std::filesystem::remove(dir + "/counter");
    auto bench = StartBench(2);
    ASSERT_TRUE(bench->Await("APPEARED sketch"));
    auto cli = RunCli(Program({"-n", c.count, "--timeout", "3"}), 60.0);
    EXPECT_EQ(cli->ExitCode(), c.exit) << cli->Err();
    EXPECT_TRUE(Has(cli->Err(), c.message)) << cli->Err();
    EXPECT_TRUE(Has(cli->Err(), sketch + ": 2 targets served: 2 OK, 0 failed")) << cli->Err();
    for (uint32_t k = 1; k <= 2; ++k) ExpectBoard("board-" + std::to_string(k), 999 + k);
  }
}

// One board left on the port: programmed again only with --next-board reset.
TEST_F(Avr109Bench, ABoardLeftPluggedIsProgrammedAgainOnlyWhenAsked) {
  const std::string sketch = Port("ttyACM0");
  {
    // Started without the bench options, so this board is never unplugged: after its session it
    // returns to the same port by itself.
    auto board = StartBoard({"--sessions", "2"});
    ASSERT_TRUE(board->Await("APPEARED sketch"));
    auto cli = RunCli(Program({"-n", "2", "--timeout", "3"}), 60.0);
    EXPECT_EQ(cli->ExitCode(), 1) << cli->Err();
    EXPECT_TRUE(Has(cli->Err(), "tarvex-cli: " + sketch + " did not go away within 3 s after target 1 (1 of 2 "
                                "served): unplug each board once it is done, or use --next-board reset for boards "
                                "that stay on the port")) << cli->Err();
    EXPECT_TRUE(Has(cli->Err(), sketch + ": 1 target served: 1 OK, 0 failed")) << cli->Err();
    int touches = 0;
    for (const std::string& line : board->Lines()) touches += line.rfind("TOUCHED", 0) == 0;
    while (board->Await("TOUCHED", 0.5)) ++touches;
    // The run was asked for two targets but touched the board once: it gave up on the second
    // without programming the same board again.
    EXPECT_EQ(touches, 1);
    board.reset();  // still waiting for its touch
  }
  std::filesystem::remove_all(dir + "/board");
  // Without the counter file the next run starts at 1000 again, as the check of session-1 expects.
  std::filesystem::remove(dir + "/counter");
  auto board = StartBoard({"--sessions", "2"});
  ASSERT_TRUE(board->Await("APPEARED sketch"));
  auto cli = RunCli(Program({"-n", "2", "--timeout", "10", "--next-board", "reset"}), 60.0);
  EXPECT_EQ(cli->ExitCode(), 0) << cli->Err();
  EXPECT_TRUE(Has(cli->Err(), sketch + ": touching it again for target 2")) << cli->Err();
  ASSERT_TRUE(board->Await("DONE", 15.0));
  // A single board that returns dumps into session-N, while the bench's boards dump into board-N.
  // The second session writes 1001 over the 1000 of the first at the same address.
  ExpectBoard("session-1", 1000);
  ExpectBoard("session-2", 1001);
}

}  // namespace
}  // namespace tarvex::test
