#pragma once
// Running a helper program of the platform (a trust-store tool, a system probe): its arguments
// are an array (no shell), its standard input is empty, and its standard output and error are
// captured. Blocking: call it from the blocking pool.
#include <string>
#include <vector>

#include "support/result.hpp"

namespace lumivane::support {

struct ToolOutput {
  int exit_status = 0;  // the exit code; 128 + the signal's number when a signal ended it
  std::string out;
  std::string err;
  bool succeeded() const { return exit_status == 0; }
};

// Runs argv[0] (looked up on PATH when it has no "/") with argv[1...]. The error is the text of
// the failure to start it (for example "No such file or directory"). Each captured stream keeps
// at most `max_bytes`; the rest is read and dropped.
Result<ToolOutput> run_tool(const std::vector<std::string>& argv, std::size_t max_bytes = 1 << 20);

}  // namespace lumivane::support
