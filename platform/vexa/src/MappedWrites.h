#pragma once
// Private to libvexa: large writes copied into a file through shared mappings of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace vexa::detail {

// Whether large writes may go through a shared mapping of the regular file open as `fd`: only
// where fallocate is known to set the blocks aside for good. On copy-on-write and network file
// systems running out of space could wait until write-back, where no one hears of it.
bool mappedWritesSafe(int fd);

// Copies `size` bytes to `at` of the file open read-write as `fd` through shared mappings of it,
// a window at a time, from several threads. The range must lie inside the file with its blocks
// allocated (or allocatable on a file system that mappedWritesSafe accepts). Pieces whose pages
// cannot be populated go through pwrite on `writeFd` instead.
void copyThroughMapping(int fd, int writeFd, const std::string& path, off_t at, const uint8_t* data, size_t size,
                        size_t mappedWindow);

} // namespace vexa::detail
