// Large transfers in pieces, on threads of their own.
#include "ParallelTransfers.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace vexa::detail {

namespace {

// Moving bytes between memory and the page cache runs at one core's speed, so large transfers
// are shared among threads, in pieces of at least kParallelPiece bytes on kPieceAlign boundaries.
constexpr size_t kParallelPiece = size_t{16} << 20;
constexpr size_t kMaxTransferThreads = 4;

} // namespace

size_t pieceCount(size_t size)
{
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min({cores, kMaxTransferThreads, size / kParallelPiece});
}

size_t inPieces(size_t size, size_t parts, const std::function<size_t(size_t begin, size_t length)>& work)
{
    struct Piece
    {
        size_t begin, length, done;
        std::exception_ptr failure;
    };
    const size_t piece = (size / std::max<size_t>(1, parts) + kPieceAlign - 1) / kPieceAlign * kPieceAlign;
    std::vector<Piece> pieces;
    for (size_t begin = 0; begin < size; begin += piece)
        pieces.push_back(Piece{begin, std::min(piece, size - begin), 0, nullptr});
    auto run = [&work](Piece& p) {
        try
        {
            p.done = work(p.begin, p.length);
        }
        catch (...)
        {
            p.failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(pieces.size());
    for (size_t i = 1; i < pieces.size(); ++i)
    {
        try
        {
            threads.emplace_back(run, std::ref(pieces[i]));
        }
        catch (...)
        {
            run(pieces[i]);
        }
    }
    run(pieces[0]);
    for (std::thread& thread : threads)
        thread.join();
    size_t done = 0;
    for (const Piece& p : pieces)
    {
        if (p.failure)
            std::rethrow_exception(p.failure);
        done += p.done;
        if (p.done < p.length)
            break;
    }
    return done;
}

} // namespace vexa::detail
