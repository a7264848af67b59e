#pragma once
// Private to libvexa: removing the old files of a replacement without making the caller wait
// for the kernel to free their blocks.
#include <string>
#include <vector>

namespace vexa::detail {

// Removes the names `oldFiles` now. Returns descriptors (O_PATH) that hold the large ones open, so
// that closing them, not the unlink, frees their blocks.
std::vector<int> unlinkKeepingLarge(const std::vector<std::string>& oldFiles);

// Closes `descriptors` on a thread of its own; the process waits for that at exit (a bounded time).
void closeLater(std::vector<int> descriptors);

} // namespace vexa::detail
