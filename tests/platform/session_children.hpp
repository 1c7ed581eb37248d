#pragma once
// The child roles of the platform test binary (main.cpp runs them; session_test.cpp starts them).
#include <string_view>

namespace lumivane::platform::testing {

// `<binary> --instance <application id> [not-unique]`: runs the GTK app with that id. Prints
// kInstanceReady from its setup step; when a later start hands over to it, prints
// kInstanceSecondStart and exits with 0. A start that hands over exits with kExitHandedOver.
inline constexpr std::string_view kInstanceRole = "--instance";
inline constexpr std::string_view kInstanceReady = "instance ready";
inline constexpr std::string_view kInstanceSecondStart = "a second start handed over";
inline constexpr int kExitHandedOver = 10;

// `<binary> --opener <file>`: opens a fixed list of addresses (web, mail, phone, and a file
// address that must be refused), waits until <file> holds four lines, exits with 0 (1 when they
// do not come).
inline constexpr std::string_view kOpenerRole = "--opener";

int run_instance_child(int argc, char** argv);
int run_opener_child(int argc, char** argv);

}  // namespace lumivane::platform::testing
