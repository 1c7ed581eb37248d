#pragma once
// Asio's reactor keeps the state of every descriptor it has watched (one small object per
// socket) in a pool it never gives back to the allocator. States first made during a burst of
// connections lie scattered among the burst's short-lived memory: once that is freed, each of
// them still holds a page of it from the system (at 1000 streams, some 2000 pages, 8 MB that
// malloc_trim cannot return). Made side by side before the first connection, they stay in a
// few pages, and later sockets reuse them.
//
//   reserve_descriptor_states(executor, kReservedDescriptorStates);  // before serving
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace lumivane::web {

// Enough for a burst of 1000 streams (a client and an upstream socket each) and the rest:
// about 350 KB.
inline constexpr std::size_t kReservedDescriptorStates = 2048;

// Makes the reactor of `executor` hold at least `count` descriptor states, side by side: opens
// that many descriptors (fewer when they would take more than half of those the descriptor
// limit leaves free), has the reactor watch each, and closes them all. Leaves no descriptor
// open. Returns how many were made.
std::size_t reserve_descriptor_states(const boost::asio::any_io_executor& executor, std::size_t count);

}  // namespace lumivane::web
