#pragma once
// A tar reader for update archives: ustar headers with the pax ("x") and GNU long-name ("L",
// "K") extensions, regular files, directories and symbolic links.
//
// Everything lands inside the destination directory or the archive is refused: absolute
// paths, ".." components, and links whose target would leave the tree are errors, and so are
// hard links, devices and other special entries, and an entry that names a path twice.
// Directories on the way are created without following links, so no entry can be written
// through a link. Unpacking stops at the first error; the caller removes the partial tree.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "support/result.hpp"

namespace lumivane::updater {

struct TarLimits {
  std::uint64_t max_entries = 100'000;
  // Sum of the file sizes.
  std::uint64_t max_total_size = std::uint64_t{4} << 30;
  std::size_t max_path = 4096;
  // One pax header or GNU long name.
  std::size_t max_extended_header = 64 * 1024;
};

// Unpacks the tar file open at `archive` (read from its start with pread, whatever the
// descriptor's offset) into `destination`, an existing directory (normally empty). File modes
// keep their permission bits but group and other write (set-id and sticky bits dropped too);
// owners and times are not restored. Names and link targets with control characters are
// refused. Files are flushed to disk before it returns.
support::Result<void> unpack_tar(int archive, const std::filesystem::path& destination, const TarLimits& limits = {});

}  // namespace lumivane::updater
