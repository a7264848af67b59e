#pragma once
// Private to libvexa: large transfers between memory and files, shared among threads.
#include <cstddef>
#include <functional>

namespace vexa::detail {

// The pieces of a shared transfer start on 2 MiB boundaries (as huge pages lie).
inline constexpr size_t kPieceAlign = size_t{2} << 20;

// How many threads share a transfer of `size` bytes; fewer than 2: it is not worth sharing.
size_t pieceCount(size_t size);

// Runs work(begin, length) over consecutive pieces of [0, size), the first piece on the calling
// thread and the others on threads of their own (or here too, when no thread can be started).
// Returns the bytes done without a gap from the start, counting each piece's own result, as one
// transfer would; after every piece has ended, the first piece that failed rethrows.
size_t inPieces(size_t size, size_t parts, const std::function<size_t(size_t begin, size_t length)>& work);

} // namespace vexa::detail
