#pragma once
// The GoogleTest fixture of the tests on simulated chips: a scratch folder kept when a
// test fails, and boards of the harness started in it.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "SimSupport.h"

namespace tarvex::test {

class SimFixture : public ::testing::Test {
 protected:
  explicit SimFixture(const char* folder, int timeLimitS) : tmp(folder), timeLimitS_(timeLimitS) {}

  void TearDown() override {
    if (HasFailure()) {
      tmp.Keep();
      std::printf("files kept in %s\n", tmp.Path().c_str());
    }
  }

  // The bootloader of chip (and variant) on the simulated chip, with these options.
  std::unique_ptr<SimBoard> Board(const std::string& chip, std::vector<std::string> extra,
                                  const std::string& variant = "") {
    std::vector<std::string> args = {"--mcu", chip, FirmwareElf(chip, variant), "--time-limit",
                                     std::to_string(timeLimitS_)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto board = std::make_unique<SimBoard>(args, tmp.Path(), "board" + std::to_string(++boards));
    EXPECT_TRUE(board->Started()) << board->Proc().Err();
    return board;
  }

  TempDir tmp;
  int boards = 0;
  int clis = 0;

 private:
  int timeLimitS_;
};

}  // namespace tarvex::test
