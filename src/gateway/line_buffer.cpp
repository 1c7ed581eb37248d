/*
 * Defines the line splitter's UTF-8 helpers outside its template header.
 */
#include "gateway/line_buffer.hpp"

#include "support/utf8.hpp"

namespace lumivane::gateway::stream_task {

bool LineBuffer::valid_utf8(std::string_view s) { return support::is_valid_utf8(s); }
// `emit` skips this copy for valid lines.
std::string LineBuffer::lossy(std::string_view s) { return support::utf8_lossy(s); }

}  // namespace lumivane::gateway::stream_task
