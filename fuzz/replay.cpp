// Replays the checked-in corpus of every fuzz target through the target's own body, in the
// normal build (no fuzzing engine): a fixed crash stays fixed.
//
//   fuzz_replay CORPUS_DIR [TARGET...]
//
// CORPUS_DIR holds one folder per target, named as the target. Every target must have a
// folder and every folder a target. Exit status 0 when every input passed.
//
// The inputs run on a thread with a stack of 1 MiB, an eighth of what the server's threads
// have, so an input whose recursion grows with its size fails here long before it would
// overflow a real stack (and a small input in the corpus keeps such a fix in place).
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace lumivane::fuzz {
namespace {

struct Violation {
  std::string what;
};

// The input being replayed, for the report of a crash (written by the signal handler).
char current_input[4096];

void on_fatal_signal(int sig) {
  static const char prefix[] = "fuzz replay: fatal signal while replaying ";
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, prefix, sizeof prefix - 1);
  n = write(STDERR_FILENO, current_input, std::strlen(current_input));
  n = write(STDERR_FILENO, "\n", 1);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs every input of one target; returns the number that failed.
int replay(const Target& target, const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  const auto start = std::chrono::steady_clock::now();
  int failed = 0;
  for (const auto& file : files) {
    const std::string name = file.string();
    std::snprintf(current_input, sizeof current_input, "%s", name.c_str());
    const std::string input = read_file(file);
    std::string problem;
    try {
      target.entry(input);
    } catch (const Violation& v) {
      problem = "check failed: " + v.what;
    } catch (const std::exception& e) {
      problem = std::string("exception escaped: ") + e.what();
    } catch (...) {
      problem = "unknown exception escaped";
    }
    if (!problem.empty()) {
      ++failed;
      std::fprintf(stderr, "FAIL %.*s %s: %s\n", static_cast<int>(target.name.size()), target.name.data(), name.c_str(),
                   problem.c_str());
    }
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.*s: %zu inputs, %d failed, %lld ms\n", static_cast<int>(target.name.size()), target.name.data(),
              files.size(), failed, static_cast<long long>(ms));
  return failed;
}

}  // namespace

void violated(std::string_view what) { throw Violation{std::string(what)}; }

}  // namespace lumivane::fuzz

namespace lumivane::fuzz {
namespace {

constexpr std::size_t kReplayStack = 1024 * 1024;

struct Run {
  int argc;
  char** argv;
  int status = 0;
};

int replay_all(int argc, char** argv) {
  const std::filesystem::path root = argv[1];
  const std::set<std::string> wanted(argv + 2, argv + argc);

  int failed = 0;
  int ran = 0;
  std::set<std::string> known;
  for (const Target& target : targets()) {
    known.insert(std::string(target.name));
    if (!wanted.empty() && !wanted.count(std::string(target.name))) continue;
    const std::filesystem::path dir = root / std::string(target.name);
    if (!std::filesystem::is_directory(dir)) {
      std::fprintf(stderr, "FAIL %s: no corpus folder\n", dir.string().c_str());
      ++failed;
      continue;
    }
    failed += replay(target, dir);
    ++ran;
  }
  for (const std::string& name : wanted) {
    if (!known.count(name)) {
      std::fprintf(stderr, "FAIL %s: no such target\n", name.c_str());
      ++failed;
    }
  }
  if (wanted.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      if (entry.is_directory() && !known.count(entry.path().filename().string())) {
        std::fprintf(stderr, "FAIL %s: a corpus folder without a target\n", entry.path().string().c_str());
        ++failed;
      }
    }
  }
  std::printf("fuzz replay: %d targets, %d failed inputs\n", ran, failed);
  return failed == 0 ? 0 : 1;
}

void* replay_thread(void* arg) {
  // A stack overflow is reported through a signal handler, which needs a stack of its own.
  static char alternate[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alternate;
  ss.ss_size = sizeof alternate;
  stack_t previous{};
  sigaltstack(&ss, &previous);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &action, nullptr);
  auto* run = static_cast<Run*>(arg);
  run->status = replay_all(run->argc, run->argv);
  // The thread's end frees the alternate stack it started with (a sanitizer's own): give it back.
  sigaltstack(&previous, nullptr);
  return nullptr;
}

}  // namespace
}  // namespace lumivane::fuzz

int main(int argc, char** argv) {
  using namespace lumivane::fuzz;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [TARGET...]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Run run{argc, argv};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kReplayStack);
  pthread_t thread;
  if (pthread_create(&thread, &attr, replay_thread, &run) != 0) {
    std::fprintf(stderr, "fuzz replay: cannot start the replay thread\n");
    return 2;
  }
  pthread_join(thread, nullptr);
  return run.status;
}
