#pragma once
// tarvex-target --board caterina as a test's process: its ports as it announces them,
// and the touch a host gives a board's sketch port.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Processes.h"

namespace tarvex::test {

class CaterinaProcess {
 public:
  // dir holds the ports' links and out/ the dumps (unless options name --out); the
  // board's stdout is read line by line.
  CaterinaProcess(const std::string& exe, const std::string& dir, std::vector<std::string> options) {
    std::vector<std::string> argv = {exe, "--board", "caterina", "--port-dir", dir, "--timeout", "20"};
    if (std::find(options.begin(), options.end(), "--out") == options.end()) argv.insert(argv.end(), {"--out", dir + "/out"});
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<Process>(argv, dir, "board", true);
  }

  // The next line that starts with start (earlier ones are kept in Lines()).
  bool Await(const std::string& start, std::string& line, double timeoutS = 10.0) {
    while (process_->ReadLine(line, timeoutS)) {
      lines_.push_back(line);
      if (line.rfind(start, 0) == 0) return true;
    }
    return false;
  }
  bool Await(const std::string& start, double timeoutS = 10.0) {
    std::string line;
    return Await(start, line, timeoutS);
  }
  const std::vector<std::string>& Lines() const { return lines_; }
  Process& Proc() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  std::vector<std::string> lines_;
};

// Opens the port, sets 1200 baud, closes it: a host's touch.
inline bool Touch(const std::string& port) {
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  termios tio{};
  bool ok = ::tcgetattr(fd, &tio) == 0;
  cfsetspeed(&tio, B1200);
  ok = ok && ::tcsetattr(fd, TCSANOW, &tio) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tarvex::test
