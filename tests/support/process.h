#pragma once

// Starting the programs under test as real processes, with exactly the
// environment a test gives them, and reading what they write.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using Environment = std::map<std::string, std::string>;

struct Finished {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 when a signal ended the process
  int signal = 0;
};

class ChildProcess {
 public:
  // Starts `program` with `args` and only the variables in `environment`;
  // standard input is the file `input`, or empty.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const Environment& environment,
               const std::filesystem::path& input = "/dev/null");
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The next line of standard output (without its line feed), or nothing when
  // the stream ended or no line came within `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  bool running();
  void kill(int signal);
  // Reads both streams to their end and waits for the exit.
  Finished finish();
  int pid() const { return pid_; }

 private:
  bool fill(std::chrono::milliseconds limit);

  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuffer_;
  bool reaped_ = false;
  Finished finished_;
};

// Runs to the end and gives everything it wrote.
Finished run(const std::string& program, const Environment& environment, const std::vector<std::string>& args = {});
// The same with `input` on standard input.
Finished run(const std::string& program, const Environment& environment, const std::vector<std::string>& args,
             const std::string& input);

// This process's whole environment (a desktop session's DISPLAY, XDG_* and bus
// included), for children that need all of it.
Environment currentEnvironment();

// The full path of a program found on PATH; throws, naming the install script, when there is none.
std::string toolPath(const std::string& tool);

// The environment a test passes on to a child: PATH and HOME only, plus `extra`.
Environment minimalEnvironment(const Environment& extra = {});

// Whether the process of this id is gone or a zombie waiting to be reaped.
bool processEnded(int pid);

// A whole file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace testing_support
