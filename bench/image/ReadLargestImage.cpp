// Reads the largest flash image the readers take (the largest chip's flash in pages of 256 bytes, in
// 16-byte records, an extended linear address record at 64K) and the largest
// EEPROM image (4096 bytes), as a handshake does, and prints the time per reading;
// then a valid file just under the 32 MiB cap (the largest image over and over),
// and a 1 GiB file, which is refused before a byte of it is read.
// Usage: image_bench [readings]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "HexWriter.h"
#include "ImageFiles.h"

namespace {

using namespace tarvex;
using tarvex::test::HexLine;

// Builds Intel HEX text for length bytes starting at address 0. A length that is no multiple of 16
// ends in a shorter record, and a length of 0 leaves just the end-of-file record.
std::string ImageText(uint32_t length) {
  std::string text;
  for (uint32_t a = 0; a < length; a += 16) {
    // A data record carries only 16 address bits, so each 64K boundary needs the upper half first:
    // at 0x10000 the two data bytes are 0x00 and 0x01. Address 0 needs none, as the upper half
    // starts at zero.
    if (a % 0x10000 == 0 && a > 0) text += HexLine(4, 0, {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16)}) + "\r\n";
    std::vector<uint8_t> data;
    // The pattern starts 7, 38, 69 and, as 31 is odd, runs through all 256 byte values before it
    // repeats.
    for (uint32_t t = 0; t < 16 && a + t < length; ++t) data.push_back(static_cast<uint8_t>((a + t) * 31 + 7));
    text += HexLine(0, static_cast<uint16_t>(a), data) + "\r\n";
  }
  return text + HexLine(1, 0, {}) + "\r\n";
}

struct Figures {
  double meanUs, medianUs, minUs, maxUs;
};

// Takes one sample per call of read and sorts them for the figures. readings must be at least 1:
// with no samples, front() and back() would have nothing to refer to.
template <typename Read>
Figures Time(int readings, Read read) {
  std::vector<double> us;
  us.reserve(readings);
  for (int i = 0; i < readings; ++i) {
    const auto start = std::chrono::steady_clock::now();
    read();
    const auto end = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  // Sorting puts the extremes at the ends. For an even count the median is the upper of the middle
  // two: index 100 of 200.
  std::sort(us.begin(), us.end());
  double total = 0;
  for (double v : us) total += v;
  return {total / readings, us[us.size() / 2], us.front(), us.back()};
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which max raises to 1, as Time() needs.
  const int readings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const auto folder = std::filesystem::temp_directory_path();
  const std::string flashPath = (folder / ("tarvex-bench-flash-" + std::to_string(::getpid()) + ".hex")).string();
  const std::string eepromPath = (folder / ("tarvex-bench-eeprom-" + std::to_string(::getpid()) + ".hex")).string();

  constexpr uint32_t kPageSize = 256;
  constexpr uint32_t kFlashBytes = kMaxFlashImageBytes;
  const std::string flashText = ImageText(kFlashBytes);
  const std::string eepromText = ImageText(kEepromRecordCount);
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // it is loaded. Binary mode keeps the CR LF pairs as built.
  std::ofstream(flashPath, std::ios::binary) << flashText;
  std::ofstream(eepromPath, std::ios::binary) << eepromText;

  OutputModel outputs;
  ImageFiles images(outputs);
  images.NameFile(ImageKind::Flash, flashPath);
  images.NameFile(ImageKind::Eeprom, eepromPath);

  bool ok = true;
  const Figures flash = Time(readings, [&] {
    // Once a load has failed, ok short-circuits the later ones; their times mean nothing, but they
    // are never printed.
    ok = ok && images.LoadFlashHex(FileAnnouncement::Selected, true, kPageSize) == LoadOutcome::Read;
    outputs.ClearMessages();
  });
  // Taken before the same path is rewritten and loaded again below, so it describes the plain
  // largest image.
  const int32_t pages = images.PageCount();
  const Figures eeprom = Time(readings, [&] {
    ok = ok && images.LoadEepromHex(FileAnnouncement::Open, true) == LoadOutcome::Read;
    outputs.ClearMessages();
  });
  const uint32_t records = images.EepromRecordCount();

  // The largest image repeated up to the cap, then one end-of-file record.
  const std::string body = HexLine(4, 0, {0, 0}) + "\r\n" +
                           flashText.substr(0, flashText.size() - HexLine(1, 0, {}).size() - 2);
  // Each copy opens with a zero upper address, since the one before may have ended in a higher 64K
  // bank. The 16 spare bytes hold the end-of-file record, 13 with its CR LF.
  std::string capText;
  while (capText.size() + body.size() + 16 <= kMaxImageFileBytes) capText += body;
  capText += HexLine(1, 0, {}) + "\r\n";
  std::ofstream(flashPath, std::ios::binary | std::ios::trunc) << capText;
  // 200 readings become 10 here; fewer than 20 would divide to 0, so one is kept.
  const int capReadings = std::max(1, readings / 20);
  const Figures atCap = Time(capReadings, [&] {
    ok = ok && images.LoadFlashHex(FileAnnouncement::Open, true, kPageSize) == LoadOutcome::Read;
    outputs.ClearMessages();
  });
  // The file still begins with valid records; growing it only adds zero bytes behind them.
  std::filesystem::resize_file(flashPath, uint64_t{1} << 30);  // sparse
  const Figures huge = Time(readings, [&] {
    ok = ok && images.LoadFlashHex(FileAnnouncement::Open, true, kPageSize) == LoadOutcome::Unreadable;
    outputs.ClearMessages();
  });

  // Removed ahead of the check, so a failed run leaves no files behind either.
  std::filesystem::remove(flashPath);
  std::filesystem::remove(eepromPath);
  // ok covers all four timed loops, so this can fail with both printed counts correct.
  if (!ok || pages != static_cast<int32_t>(kFlashBytes / kPageSize) || records != kEepromRecordCount) {
    std::fprintf(stderr, "image_bench: a reading failed (pages %d, records %u)\n", pages, records);
    return 1;
  }

  std::printf("flash : %u bytes in %d pages of %u, file %zu bytes, %d readings\n", kFlashBytes, pages, kPageSize,
              flashText.size(), readings);
  std::printf("        per reading: mean %.0f us, median %.0f us, min %.0f us, max %.0f us\n", flash.meanUs,
              flash.medianUs, flash.minUs, flash.maxUs);
  std::printf("eeprom: %u bytes, file %zu bytes, %d readings\n", records, eepromText.size(), readings);
  std::printf("        per reading: mean %.0f us, median %.0f us, min %.0f us, max %.0f us\n", eeprom.meanUs,
              eeprom.medianUs, eeprom.minUs, eeprom.maxUs);
  std::printf("cap   : flash file of %zu bytes, %d readings\n", capText.size(), capReadings);
  std::printf("        per reading: mean %.0f us, median %.0f us, min %.0f us, max %.0f us\n", atCap.meanUs,
              atCap.medianUs, atCap.minUs, atCap.maxUs);
  std::printf("1 GiB : refused, %d readings\n", readings);
  std::printf("        per reading: mean %.0f us, median %.0f us, min %.0f us, max %.0f us\n", huge.meanUs,
              huge.medianUs, huge.minUs, huge.maxUs);
  return 0;
}
