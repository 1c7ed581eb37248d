#pragma once
// The stand-in browser of the desktop tests (installed by main.cpp before any test).
#include <filesystem>

namespace lumivane::desktop_testing {

struct FakeBrowser {
  static std::filesystem::path root;
  // Each address the desktop handed to the browser, one a line.
  static std::filesystem::path received();
  static void install();
  static void remove();
};

}  // namespace lumivane::desktop_testing
