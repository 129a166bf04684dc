// tarvex-cli as a production bench: every board numbered from the shared counter file
// and recorded in the log, the yield printed from it; a bench that cannot number or
// record its boards touches none.
#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "CliFixture.h"
#include "HexFile.h"

namespace tarvex::test {
namespace {

// Runs the tool's program command against simulated targets, with serial numbers taken from a
// counter file and a log that gets one record per board. The first test compares what the targets
// dumped with the log's rows, and then with the yield the tool prints from that log. The other two
// cover refusals: command lines turned down before a port is opened, and a number whose place the
// connected chip does not have. There the state of the counter file matters as much as the exit
// code, because a number once taken is not given again.
class BenchCli : public CliFixture {
 protected:
  // A missing file reads as an empty string, the same as an empty one. Binary mode keeps line ends
  // as the tool wrote them.
  std::string Text(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool is started.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir + "/" + name) << text; }
};

// Splits one CSV record. A comma inside quotes stays in its field and the quotes themselves are
// dropped: a,"b,c", gives the three fields a, b,c and an empty one.
std::vector<std::string> Split(const std::string& line) {
  // Starting with one field makes the count one more than the separating commas, so empty fields
  // at the end of a record are counted too.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) fields.emplace_back();
    else fields.back() += c;
  }
  return fields;
}

// Gives lower-case hex, the form in which the log's hashes are compared.
std::string Sha256(const std::vector<uint8_t>& bytes) {
  return QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// Two ports, three boards each, one counter and one CSV log: six numbers, each in
// its board's EEPROM (u16be at 0x20) and on its record, whose hash is of the
// EEPROM as it was sent.
TEST_F(BenchCli, EveryBoardGetsItsOwnNumberInItsEepromAndOneRecord) {
  WriteHexFrom0(dir + "/app.hex", Pattern(300, 7));
  WriteHexFrom0(dir + "/data.hex", Pattern(8, 9));
  std::string a, b;
  // Two different chips, so that the log's chip and signature columns can be checked against the
  // port of each record.
  auto boardA = StartTarget("a", {"--device", "ATmega328P", "--sessions", "3"}, a);
  auto boardB = StartTarget("b", {"--device", "ATmega16", "--sessions", "3"}, b);
  auto cli = RunCli({"program", "-P", a, "-P", b, "-f", dir + "/app.hex", "-e", dir + "/data.hex", "-n", "3", "--serial",
                     "1000", "--serial-at", "eeprom:0x20", "--serial-format", "u16be", "--serial-file", dir + "/counter",
                     "--log", dir + "/log.csv"});
  ASSERT_EQ(cli->ExitCode(), 0) << cli->Err();
  // The file holds the next number to give, not the last one given: six boards from 1000 take 1000
  // to 1005.
  EXPECT_EQ(Text(dir + "/counter"), "1006\n");
  const std::string err = cli->Err();
  EXPECT_NE(err.find("tarvex-cli: serial numbers from 1000 (" + dir + "/counter), step 1, into eeprom:0x20 as u16be"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("all ports: 6 good, 0 failed"), std::string::npos) << err;
  // Both targets must have ended before their dumps are read below.
  ASSERT_TRUE(boardA->Wait(10) && boardB->Wait(10));

  std::map<std::string, std::string> eepromHashOf;  // serial -> hash of the EEPROM sent
  std::set<int> numbers;
  for (const auto& [board, port] : {std::pair{"a", a}, std::pair{"b", b}}) {
    for (int k = 1; k <= 3; ++k) {
      const std::vector<uint8_t> eeprom = ReadBytes(dir + "/" + board + "/session-" + std::to_string(k) + "/eeprom.bin");
      ASSERT_GE(eeprom.size(), 0x22u);
      // The high byte comes first in u16be: 1000 is stored as 03 E8, and 3 * 256 + 232 gives 1000
      // again.
      const int number = eeprom[0x20] * 256 + eeprom[0x21];
      EXPECT_TRUE(numbers.insert(number).second) << number << " is in two boards";
      const std::vector<uint8_t> data = Pattern(8, 9);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), eeprom.begin())) << "the file's bytes";
      // The image as sent ends with the number: bytes 0x00 to 0x21, 34 in all. The rest of the
      // dump was not sent and would change the hash.
      eepromHashOf[std::to_string(number)] = Sha256({eeprom.begin(), eeprom.begin() + 0x22});
    }
  }
  // The set is sorted and the inserts above allow no duplicate, so six numbers with 1000 as the
  // lowest and 1005 as the highest leave no gap.
  EXPECT_EQ(*numbers.begin(), 1000);
  EXPECT_EQ(*numbers.rbegin(), 1005);

  std::istringstream log(Text(dir + "/log.csv"));
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_EQ(line, "time,station,port,usb_serial,version,protocol,chip,signature,flash_sha256,eeprom_sha256,image_sha256,"
                  "serial,result,failure,ms,error");
  std::set<std::string> logged;
  std::set<std::string> images;
  int records = 0;
  while (std::getline(log, line)) {
    // The indexes below follow the header: 2 is the port, 5 to 7 the protocol, chip and signature,
    // 9 the EEPROM hash, 10 the image hash, 11 the serial number and 12 the result.
    const std::vector<std::string> f = Split(line);
    ASSERT_EQ(f.size(), 16u) << line;
    ++records;
    EXPECT_TRUE(f[2] == a || f[2] == b) << f[2];
    EXPECT_EQ(f[5], "tarvex");
    EXPECT_EQ(f[6], f[2] == a ? "ATmega328P" : "ATmega16");
    EXPECT_EQ(f[7], f[2] == a ? "1E 95 0F" : "1E 94 03");
    EXPECT_TRUE(logged.insert(f[11]).second) << f[11] << " on two records";
    // A serial number that no board holds looks up an empty string here, so its record fails this
    // check as well.
    EXPECT_EQ(f[9], eepromHashOf[f[11]]) << "the EEPROM's hash, as sent, of board " << f[11];
    EXPECT_EQ(f[12], "ok");
    images.insert(f[10]);
  }
  EXPECT_EQ(records, 6);
  EXPECT_EQ(images.size(), 1u) << "one batch image (both chips have 128-byte pages), whatever the number";

  auto yield = RunCli({"log", dir + "/log.csv"});
  EXPECT_EQ(yield->ExitCode(), 0) << yield->Err();
  const std::string out = yield->Out();
  EXPECT_EQ(out.substr(0, out.find('\n')), dir + "/log.csv: 6 boards: 6 good, 0 failed, 0 interrupted (100.0% good)");
  EXPECT_NE(out.find("port " + a + ": 3 boards: 3 good, 0 failed, 0 interrupted (100.0% good)"), std::string::npos) << out;
}

// Each of these is refused before any port is opened: nothing numbered, nothing written.
TEST_F(BenchCli, ABenchThatCannotNumberOrRecordItsBoardsIsRefusedUpFront) {
  WriteHexFrom0(dir + "/app.hex", Pattern(64, 1));
  // The third character is the letter O, not a zero, so the file does not hold a number.
  Write("damaged", "12O0\n");
  struct Refusal {
    std::vector<std::string> args;
    std::string said;
  };
  // The two range cases differ in what is known before a port is opened. Without a part, the
  // largest chip sets the limit: 0x3FFFE is 262142, and 4 bytes more end at 262146. With -p m328p
  // it is that chip's own: 0x7FFE is 32766, ending at 32770.
  const std::vector<Refusal> refusals = {
      {{"--serial-at", "eeprom:0"}, "tarvex-cli program: --serial-at goes with --serial START"},
      {{"--serial", "1", "--serial-file", "c"},
       "tarvex-cli program: --serial needs --serial-at eeprom:ADDR or flash:ADDR: where the number goes"},
      {{"--serial", "1", "--serial-at", "flash:0"},
       "tarvex-cli program: --serial needs --serial-file FILE: the file that holds the next number, so that none is "
       "given twice"},
      {{"--serial", "70000", "--serial-at", "flash:0", "--serial-format", "u16le", "--serial-file", "c"},
       "tarvex-cli program: --serial 70000 does not fit --serial-format u16le (at most 65535)"},
      {{"--serial", "1", "--serial-at", "flash:0", "--serial-format", "u24", "--serial-file", "c"},
       "tarvex-cli program: --serial-format u24 is not one of u32le, u32be, u16le, u16be, dec:WIDTH, hex:WIDTH"},
      {{"--serial", "1", "--serial-at", "eeprom:0x10", "--serial-file", "c"},
       "tarvex-cli program: --serial-at eeprom:0x10 puts the number into the EEPROM image: give its file (-e)"},
      {{"--serial", "1", "--serial-at", "flash:0x3FFFE", "--serial-file", "c"},
       "tarvex-cli program: --serial-at flash:0x3FFFE: the number's 4 bytes end at 262146, outside the 262144 bytes "
       "of the largest chip's flash"},
      {{"--protocol", "stk500v1", "-p", "m328p", "--serial", "1", "--serial-at", "flash:0x7FFE", "--serial-file", "c"},
       "tarvex-cli program: --serial-at flash:0x7FFE: the number's 4 bytes end at 32770, outside the 32768 bytes of "
       "the ATmega328P's flash"},
      {{"--serial", "1", "--serial-at", "flash:0", "--serial-file", "damaged"},
       "tarvex-cli program: the serial number file " + dir + "/damaged does not hold a number (it holds \"12O0\"): put the next "
       "number in it, or remove it to start from --serial"},
      {{"--log", dir + "/no-such-folder/log.jsonl"},
       "tarvex-cli: cannot open the production log " + dir + "/no-such-folder/log.jsonl: No such file or directory"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"program", "-P", "ttyNONE", "-f", dir + "/app.hex"};
    // The bare names c and damaged stand for files in the test's folder, whose path is known only
    // at run time. Other arguments pass unchanged.
    for (const std::string& arg : r.args) args.push_back(arg == "c" || arg == "damaged" ? dir + "/" + arg : arg);
    auto cli = RunCli(args);
    EXPECT_EQ(cli->ExitCode(), 2) << r.said;
    // Compares the whole error output, so an additional line, such as one about the port, would
    // fail the case.
    EXPECT_EQ(cli->Err(), r.said + "\n");
  }
  // A refused line neither creates the counter file nor repairs a damaged one.
  EXPECT_FALSE(std::filesystem::exists(dir + "/c"));
  EXPECT_EQ(Text(dir + "/damaged"), "12O0\n");
}

// The number's place is past what this board has: the board fails before its first
// page, no number is taken, and the bench stops.
TEST_F(BenchCli, ANumberWithNoRoomOnTheBoardFailsItUntouchedAndTakesNoNumber) {
  WriteHexFrom0(dir + "/app.hex", Pattern(64, 1));
  WriteHexFrom0(dir + "/data.hex", Pattern(4, 2));
  std::string pty;
  // The number would take 0x1FE to 0x201, but 512 bytes end at 0x1FF. No part is named on the
  // command line, so this shows only once the chip has been identified.
  auto board = StartTarget("t", {"--device", "ATmega8", "--sessions", "2"}, pty);  // 512 bytes of EEPROM
  auto cli = RunCli({"program", "-P", pty, "-f", dir + "/app.hex", "-e", dir + "/data.hex", "-n", "0", "--serial", "1",
                     "--serial-at", "eeprom:0x1FE", "--serial-file", dir + "/counter", "--log", dir + "/log.jsonl"});
  EXPECT_EQ(cli->ExitCode(), 1);
  EXPECT_NE(cli->Err().find("tarvex-cli: " + pty + ": the serial number's place, eeprom:0x1FE (4 bytes), lies outside "
                            "the ATmega8's 512 bytes of EEPROM: nothing was written"),
            std::string::npos)
      << cli->Err();
  EXPECT_NE(cli->Out().find(pty + ": target 1: FAILED: ATmega8"), std::string::npos) << cli->Out();
  // The file is created when a number is taken, so its absence shows that none was.
  EXPECT_FALSE(std::filesystem::exists(dir + "/counter"));
  EXPECT_EQ(Text(dir + "/log.jsonl"), "");
  // The result is not checked: the target was started for two sessions and is given only one.
  board->Wait(15);
  const std::vector<uint8_t> flash = ReadBytes(dir + "/t/session-1/flash.bin");
  EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t v) { return v == 0xFF; })) << "a page was written";
}

}  // namespace
}  // namespace tarvex::test
