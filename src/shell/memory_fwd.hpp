#pragma once
// The shell's memory by name only (shell/memory.hpp has it whole), for the modules whose
// operations take it.
#include <memory>

namespace lumivane::shell {

struct Memory;
using SharedMemory = std::shared_ptr<Memory>;

}  // namespace lumivane::shell
