// Reading an image file: one open that never blocks, the checks made on what was
// opened, and a size cap.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ImageFiles.h"
#include "ImageTestSupport.h"

namespace tarvex {
namespace {

using test::Fixture;
using test::ScratchFolder;

TEST(ReadImageFileText, ReadsARegularFileWhole) {
  std::string contents, reason;
  ASSERT_TRUE(ReadImageFileText(Fixture("eof_in_middle.hex"), contents, reason)) << reason;
  const auto bytes = test::ReadBytes(Fixture("eof_in_middle.hex"));
  EXPECT_EQ(contents, std::string(bytes.begin(), bytes.end()));
}

TEST(ReadImageFileText, AnythingButARegularFileIsRefusedWithoutWaiting) {
  ScratchFolder folder;
  const std::string fifo = folder.File("pipe.hex");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& name : {fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
    std::string contents, reason;
    EXPECT_FALSE(ReadImageFileText(name, contents, reason)) << name;
    EXPECT_EQ(reason, "not a regular file") << name;
  }
}

// The name is a regular file at one moment and a FIFO at the next (a build
// replacing its output, or worse). Opening the name a second time after a check
// would block for ever on the FIFO; the file is opened once and checked on what
// was opened.
TEST(ReadImageFileText, ANameThatTurnsIntoAFifoNeverBlocks) {
  ScratchFolder folder;
  const std::string name = folder.Write("image.hex", ":0100000042BD\n:00000001FF\n");
  const std::string other = folder.File("other");
  ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  auto reader = std::async(std::launch::async, [&] {
    int read = 0, refused = 0;
    for (int i = 0; i < 3000; ++i) {
      std::string contents, reason;
      if (ReadImageFileText(name, contents, reason)) {
        ++read;
      } else {
        ++refused;
      }
    }
    return std::make_pair(read, refused);
  });
  const bool finished = reader.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stop = true;
  swapper.join();
  if (!finished) {
    // Let a reader stuck in open() go, so that the test can end.
    for (const std::string& path : {name, other}) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  ASSERT_TRUE(finished) << "a reading blocked on a FIFO";
  const auto [read, refused] = reader.get();
  EXPECT_EQ(read + refused, 3000);
}

TEST(ReadImageFileText, AFileOverTheCapIsRefusedAtOnceWithItsSize) {
  ScratchFolder folder;
  const std::string big = folder.File("big.hex");
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kMaxImageFileBytes) + 1), 0);  // sparse: costs no disk
    ::close(fd);
  }
  std::string contents, reason;
  EXPECT_FALSE(ReadImageFileText(big, contents, reason));
  EXPECT_EQ(reason, "it is 33554433 bytes, more than the 33554432 bytes (32 MiB) a HEX file may have");
  EXPECT_TRUE(contents.empty());

  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(kMaxImageFileBytes)), 0);
  EXPECT_TRUE(ReadImageFileText(big, contents, reason)) << reason;
  EXPECT_EQ(contents.size(), kMaxImageFileBytes);
}

TEST(ReadImageFileText, TheReaderSaysWhyOverTheCap) {
  ScratchFolder folder;
  const std::string big = folder.File("huge.hex");
  ASSERT_EQ(truncate(folder.Write("huge.hex", "").c_str(), 1LL << 30), 0);
  OutputModel outputs;
  ImageFiles images(outputs);
  images.NameFile(ImageKind::Flash, big);
  EXPECT_EQ(images.LoadFlashHex(FileAnnouncement::Open, true, 128), LoadOutcome::Unreadable);
  EXPECT_EQ(outputs.Messages().back(), "Cannot read Flash Hex File " + big +
                                           ": it is 1073741824 bytes, more than the 33554432 bytes (32 MiB) a HEX "
                                           "file may have");
}

}  // namespace
}  // namespace tarvex
