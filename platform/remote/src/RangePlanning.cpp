// How an object's pieces are read in a batch: pieces that lie close together (http_merge_gap)
// share a request, large ones are cut into requests that run at once (up to http_max_requests),
// each thread on its own connection.
#include "HttpObject.h"

#include <fmt/format.h>
#include <vexa/Error.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace plexo::detail {
namespace {

// The longest span one request fetches: larger reads run as several requests at once.
constexpr uint64_t kLargestRequest = uint64_t{8} << 20;

} // namespace

std::vector<HttpObject::Span> HttpObject::plan(const std::vector<Piece>& pieces) const
{
    // Large pieces are cut so that one read keeps several requests in flight.
    std::vector<Piece> cut;
    cut.reserve(pieces.size());
    for (const Piece& piece : pieces)
    {
        if (piece.size == 0)
            continue;
        if (piece.offset > m_size || piece.size > m_size - piece.offset)
            throw vexa::Error(fmt::format("'{0}' ended at byte {1}, {2} bytes needed", m_shown, m_size,
                                          piece.offset + piece.size));
        for (uint64_t done = 0; done < piece.size; done += kLargestRequest)
            cut.push_back(Piece{piece.offset + done, static_cast<size_t>(std::min<uint64_t>(kLargestRequest, piece.size - done)),
                                static_cast<uint8_t*>(piece.destination) + done});
    }
    std::sort(cut.begin(), cut.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    const uint64_t gap = m_storage->settings().mergeGap;
    std::vector<Span> spans;
    for (const Piece& piece : cut)
    {
        const uint64_t end = piece.offset + piece.size;
        if (!spans.empty())
        {
            Span& last = spans.back();
            if (piece.offset <= last.end + gap && end - last.begin <= kLargestRequest)
            {
                last.end = std::max(last.end, end);
                last.pieces.push_back(piece);
                continue;
            }
        }
        spans.push_back(Span{piece.offset, end, {piece}});
    }
    return spans;
}

void HttpObject::readBatch(const std::vector<Piece>& pieces)
{
    const std::vector<Span> spans = plan(pieces);
    if (spans.empty())
        return;
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto work = [&] {
        for (size_t i = next++; i < spans.size(); i = next++)
        {
            try
            {
                fetch(spans[i]);
            }
            catch (...)
            {
                std::lock_guard<std::mutex> lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
                next = spans.size(); // the others stop after their request
            }
        }
    };
    const size_t helpers =
        std::min<size_t>(spans.size(), static_cast<size_t>(std::max(1, m_storage->settings().maxRequests))) - 1;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i)
    {
        try
        {
            threads.emplace_back(work);
        }
        catch (const std::system_error&)
        {
            break; // no more threads: those running and this one share the requests
        }
    }
    work();
    for (std::thread& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

void HttpObject::fetch(const Span& span) const
{
    if (span.pieces.size() == 1 && span.pieces[0].offset == span.begin && span.pieces[0].size == span.end - span.begin)
    {
        fetchRange(span.begin, span.end - span.begin, static_cast<uint8_t*>(span.pieces[0].destination));
        return;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(span.end - span.begin));
    fetchRange(span.begin, bytes.size(), bytes.data());
    for (const Piece& piece : span.pieces)
        std::memcpy(piece.destination, bytes.data() + (piece.offset - span.begin), piece.size);
}

} // namespace plexo::detail
