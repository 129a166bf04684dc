// tarvex-cli -n with Debian's bootloader images: board after board on one port, as a
// bench runs them. A board swapped on a port that stays (a fixture: each next board is
// reset by the host), the same board programmed again at once (Optiboot leaves through
// its watchdog), a USB board unplugged and the next plugged in (its port goes and comes
// back under the same name), and -n 0 stopped by SIGINT. Each board's own dump is the judge.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "RealBootFiles.h"
#include "RealBoards.h"

namespace tarvex::test {
namespace {

const std::string kSim = TARVEX_AVRSIM_EXE;
const std::string kCli = TARVEX_CLI_EXE;

Bytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<QJsonObject> JsonLines(const std::string& text) {
  std::vector<QJsonObject> objects;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) objects.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
  }
  return objects;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class BoardAfterBoard : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (const std::string missing = MissingForRealBoard(board, kSim); !missing.empty()) GTEST_SKIP() << missing;
    // Its first pages only: a fresh board's erased flash runs up to the bootloader, and
    // no leftover code of the last board may lie on the way.
    app = TestApplication(board);
    std::erase_if(app, [&](const auto& byte) { return byte.first >= 4 * board.pageBytes; });
    WriteHex(dir + "/app.hex", app);
  }

  StartedBoard Start(const std::vector<std::string>& extra) {
    RealBoardOptions options;
    options.erasedLow = true;
    options.extra = extra;
    StartedBoard started = StartRealBoard(kSim, board, dir, options);
    EXPECT_TRUE(started) << started.error;
    return started;
  }

  std::unique_ptr<Process> Cli(const std::string& port, const std::vector<std::string>& more) {
    std::vector<std::string> argv = {kCli, "program", "-P", port, "-b", std::to_string(board.baud),
                                     "-c", board.protocol, "-f", dir + "/app.hex", "--json"};
    argv.insert(argv.end(), more.begin(), more.end());
    return std::make_unique<Process>(argv, dir, "cli");
  }

  void ExpectBoardsServed(const Process& cli, int boards) {
    const std::vector<QJsonObject> lines = JsonLines(cli.Out());
    ASSERT_EQ(lines.size(), static_cast<size_t>(boards)) << cli.Out() << cli.Err();
    for (int k = 0; k < boards; ++k) {
      EXPECT_EQ(lines[k]["target"].toInt(), k + 1);
      EXPECT_EQ(lines[k]["result"].toString(), "ok") << cli.Out();
      EXPECT_TRUE(lines[k]["verified"].toBool());
    }
    EXPECT_NE(cli.Err().find(": " + std::to_string(boards) + " targets served: " + std::to_string(boards) +
                             " OK, 0 failed"),
              std::string::npos)
        << cli.Err();
  }

  // Each board's own flash, as its application started.
  void ExpectDumps(const std::string& out, int boards) {
    const Bytes expected = ExpectedFlash(board, app);
    for (int k = 1; k <= boards; ++k) {
      SCOPED_TRACE("board " + std::to_string(k));
      const Bytes flash = FileBytes(out + "/session-" + std::to_string(k) + "/flash.bin");
      EXPECT_TRUE(flash == expected) << "the board's flash is not the image";
    }
  }

  const RealBoard& board = RealBoardNamed(GetParam());
  BoardFolder folder;
  const std::string& dir = folder.Path();
  std::map<uint32_t, uint8_t> app;
};

// A fixture: the port stays; a fresh board is in place soon after each application start,
// and the host resets it (a pty has no DTR: the port is reopened, as the open resets a board).
TEST_P(BoardAfterBoard, ServesEachBoardSwappedOnAPortThatStays) {
  StartedBoard b = Start({"--sessions", "3", "--next-board-ms", "20"});
  ASSERT_TRUE(b);
  auto cli = Cli(b.pty, {"-n", "3", "--timeout", "10"});
  ASSERT_TRUE(cli->Wait(120.0));
  EXPECT_EQ(cli->ExitCode(), 0) << dir << "\n" << cli->Err();
  ExpectBoardsServed(*cli, 3);
  ASSERT_TRUE(b.sim->Wait(10.0));
  ExpectDumps(b.out, 3);
}

// The same board reset at once after it was left, three times: no fresh board comes.
TEST_P(BoardAfterBoard, ServesTheSameBoardAgainAtOnce) {
  StartedBoard b = Start({"--sessions", "2", "--next-board-ms", "600000"});
  ASSERT_TRUE(b);
  auto cli = Cli(b.pty, {"-n", "3", "--timeout", "10"});
  ASSERT_TRUE(cli->Wait(120.0));
  EXPECT_EQ(cli->ExitCode(), 0) << dir << "\n" << cli->Err();
  ExpectBoardsServed(*cli, 3);
  // Each verified read-back above was of this board; its flash as its application last started.
  ExpectDumps(b.out, 1);
}

// USB boards: the port vanishes as a board is unplugged and comes back (by the same name)
// with the next one; no key is pressed. Either way of waiting for the next board sees it.
TEST_P(BoardAfterBoard, WaitsForThePortOfEachBoardPluggedIn) {
  for (const std::vector<std::string>& how : {std::vector<std::string>{}, {"--next-board", "replug"}}) {
    SCOPED_TRACE(how.empty() ? "default" : "--next-board replug");
    const std::string own = dir + (how.empty() ? "/reset" : "/replug");
    const std::string link = own + "/ttyACM0";
    std::filesystem::create_directories(own);
    RealBoardOptions options;
    options.erasedLow = true;
    options.extra = {"--sessions", "3", "--replug-ms", "400", "--link", link};
    StartedBoard b = StartRealBoard(kSim, board, own, options);
    ASSERT_TRUE(b) << b.error;
    std::vector<std::string> more = {"-n", "3", "--timeout", "10"};
    more.insert(more.end(), how.begin(), how.end());
    auto cli = Cli(link, more);
    ASSERT_TRUE(cli->Wait(120.0));
    EXPECT_EQ(cli->ExitCode(), 0) << dir << "\n" << cli->Err();
    ExpectBoardsServed(*cli, 3);
    for (int k : {1, 2}) {
      EXPECT_NE(cli->Err().find(link + " vanished (Input/output error) after target " + std::to_string(k) +
                                ": waiting for it to come back with the next board"),
                std::string::npos)
          << cli->Err();
    }
    EXPECT_EQ(Count(cli->Err(), link + ": back after "), 2) << cli->Err();
    ASSERT_TRUE(b.sim->Wait(10.0));
    ExpectDumps(b.out, 3);
  }
}

// --next-board replug never resets a board left on its port: it says so once the time is up.
TEST_P(BoardAfterBoard, ReplugLeavesABoardThatStaysAlone) {
  StartedBoard b = Start({"--sessions", "2", "--next-board-ms", "600000", "-v"});
  ASSERT_TRUE(b);
  auto cli = Cli(b.pty, {"-n", "2", "--timeout", "2", "--next-board", "replug"});
  ASSERT_TRUE(cli->Wait(60.0));
  EXPECT_EQ(cli->ExitCode(), 1);
  const std::vector<QJsonObject> lines = JsonLines(cli->Out());
  ASSERT_EQ(lines.size(), 2u) << cli->Out();
  EXPECT_EQ(lines[0]["result"].toString(), "ok");
  EXPECT_EQ(lines[1]["kind"].toString(), "timeout");
  EXPECT_NE(cli->Err().find("tarvex-cli: " + b.pty +
                            " did not go away within 2 s after target 1 (1 of 2 served): unplug each board once it "
                            "is done, or use --next-board reset for boards that stay on the port"),
            std::string::npos)
      << cli->Err();
  EXPECT_EQ(b.sim->Err().find("reset by the line"), std::string::npos) << "the board was reset: " << b.sim->Err();
}

// The last board unplugged and none plugged in: said, with the count, within --timeout.
TEST_P(BoardAfterBoard, APortThatDoesNotComeBackEndsWithTheCount) {
  const std::string link = dir + "/ttyACM0";
  StartedBoard b = Start({"--sessions", "2", "--replug-ms", "60000", "--link", link});
  ASSERT_TRUE(b);
  auto cli = Cli(link, {"-n", "3", "--timeout", "2"});
  ASSERT_TRUE(cli->Wait(60.0));
  EXPECT_EQ(cli->ExitCode(), 1);
  const std::vector<QJsonObject> lines = JsonLines(cli->Out());
  ASSERT_EQ(lines.size(), 2u) << cli->Out();
  EXPECT_EQ(lines[0]["result"].toString(), "ok");
  EXPECT_EQ(lines[1]["kind"].toString(), "timeout") << "the port's own line";
  EXPECT_NE(cli->Err().find("tarvex-cli: " + link +
                            " did not come back within 2 s (1 of 3 served): is the next board plugged in?"),
            std::string::npos)
      << cli->Err();
  EXPECT_NE(cli->Err().find(link + ": 1 target served: 1 OK, 0 failed"), std::string::npos) << cli->Err();
}

// -n 0 runs until stopped; SIGINT ends it with the count of what was served.
TEST_P(BoardAfterBoard, CountZeroStoppedBySigintSaysTheCount) {
  StartedBoard b = Start({"--sessions", "100", "--next-board-ms", "20"});
  ASSERT_TRUE(b);
  auto cli = Cli(b.pty, {"-n", "0", "--timeout", "10"});
  ASSERT_TRUE(RunUntilTrue([&] { return JsonLines(cli->Out()).size() >= 2; }, 60.0)) << cli->Err();
  ::kill(cli->Pid(), SIGINT);
  ASSERT_TRUE(cli->Wait(10.0));
  int ok = 0, failed = 0;
  for (const QJsonObject& o : JsonLines(cli->Out())) {
    if (!o.contains("target")) continue;
    ++(o["result"].toString() == "ok" ? ok : failed);
  }
  EXPECT_GE(ok, 2);
  EXPECT_LE(failed, 1) << "only a board in progress fails by the interrupt";
  EXPECT_EQ(cli->ExitCode(), failed == 0 ? 0 : 1) << cli->Err();
  EXPECT_NE(cli->Err().find(b.pty + ": " + std::to_string(ok + failed) + " targets served: " + std::to_string(ok) +
                            " OK, " + std::to_string(failed) + " failed"),
            std::string::npos)
      << cli->Err();
}

INSTANTIATE_TEST_SUITE_P(Images, BoardAfterBoard, testing::Values("optiboot-atmega328p", "stk500v2-atmega2560"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tarvex::test
