#pragma once
// A scratch folder per test, virtual targets writing into it and command-line
// runs started in it: what every end-to-end test of tarvex-cli needs.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Processes.h"

namespace tarvex::test {

class CliFixture : public ::testing::Test {
 protected:
  inline static const std::string kCli = TARVEX_CLI_EXE;
  inline static const std::string kTarget = TARVEX_TARGET_EXE;

  void SetUp() override {
    char pattern[] = "/tmp/tarvex-cli-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir);
  }

  // Starts a program that prints "PTY <path>" first (the virtual target, a scripted
  // bootloader) writing into dir/name; its pty path goes to pty.
  std::unique_ptr<Process> StartPtyProgram(const std::string& exe, const std::string& name,
                                           std::vector<std::string> options, std::string& pty) {
    const std::string out = dir + "/" + name;
    std::filesystem::create_directories(out);
    std::vector<std::string> argv = {exe, "--out", out};
    argv.insert(argv.end(), options.begin(), options.end());
    auto board = std::make_unique<Process>(argv, dir, name, true);
    std::string line;
    EXPECT_TRUE(board->ReadLine(line, 5.0)) << "no PTY line from " << name;
    EXPECT_EQ(line.rfind("PTY ", 0), 0u) << line;
    pty = line.size() > 4 ? line.substr(4) : std::string();
    return board;
  }

  // Starts a target writing into dir/name; its pty path goes to pty.
  std::unique_ptr<Process> StartTarget(const std::string& name, std::vector<std::string> options, std::string& pty) {
    std::vector<std::string> args = {"--timeout", "10"};
    bool baudGiven = false;
    for (const std::string& o : options) baudGiven = baudGiven || o == "--baud";
    if (!baudGiven) args.insert(args.end(), {"--baud", "0"});
    args.insert(args.end(), options.begin(), options.end());
    return StartPtyProgram(kTarget, name, args, pty);
  }

  std::unique_ptr<Process> Cli(std::vector<std::string> args, const std::string& name = "cli") {
    args.insert(args.begin(), kCli);
    return std::make_unique<Process>(args, dir, name + std::to_string(++runs));
  }

  // Runs the cli to its end.
  std::unique_ptr<Process> RunCli(std::vector<std::string> args, double timeoutS = 30.0) {
    auto cli = Cli(std::move(args));
    EXPECT_TRUE(cli->Wait(timeoutS)) << "tarvex-cli did not finish";
    return cli;
  }

  std::string dir;
  int runs = 0;
};

}  // namespace tarvex::test
