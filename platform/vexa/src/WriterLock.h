#pragma once
// Private to libvexa: a writer's lock file, which tells the writers of a folder whether the one
// that made some leftover files is still alive.
#include <string>

namespace vexa::detail {

// Creates the lock file `path` and holds its lock for as long as the descriptor it returns is
// open; -1 with errno set when it cannot be made.
int holdWriterLock(const std::string& path);

// The lock of a writer's lock file, taken: its writer is gone, as a live one holds it until its
// files are settled. A process number would not tell (it is reused, and means nothing on another
// machine sharing the folder). -1 while the lock is held, or where it cannot be taken at all.
int takeLockOfGoneWriter(const std::string& lockFile);

} // namespace vexa::detail
