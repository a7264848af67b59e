// A data object sent to S3 in parts while it is written.
#include "S3StreamedObject.h"

#include "plexo/HttpStorage.h"

#include <fmt/format.h>
#include <vexa/Error.h>
#include <vexa/Interruption.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

namespace plexo::detail {
namespace {

// Sizes are in bytes: `uint64_t{16} << 20` is 16 MiB, `uint64_t{5} << 30` is 5 GiB. The 64-bit
// type matters, as 5 GiB does not fit in 32 bits.
constexpr uint64_t kFirstPartBytes = uint64_t{16} << 20;
constexpr uint64_t kLargestPart = uint64_t{5} << 30;
constexpr uint64_t kMostParts = 10000;
// Gathered parts waiting for a connection, at most: what a slow store costs in memory.
constexpr uint64_t kGatheredBytesPending = uint64_t{128} << 20;

} // namespace

// Parts count from 1 and double in size after each thousand, so that large objects fit in the
// limited number of parts: parts 1 to 1000 take 16 MiB, 1001 to 2000 take 32 MiB, 8001 to 9000
// take 4 GiB, and from 9001 the cap of 5 GiB holds. The size depends on the number alone, so
// `append` can ask again for a part it is still gathering.
uint64_t S3StreamedObject::partBytesAt(uint64_t number)
{
    const uint64_t doublings = std::min<uint64_t>((number - 1) / 1000, 20);
    return std::min(kLargestPart, kFirstPartBytes << doublings);
}

// Zero connections count as one, since parts leave only through sender threads. No thread starts
// and no request is made until `send` has a first part.
S3StreamedObject::S3StreamedObject(const S3Multipart& multipart, std::string uri, size_t connections)
    : m_multipart(multipart), m_uri(std::move(uri)), m_connections(std::max<size_t>(1, connections))
{
}

// An object destroyed before `finish` succeeded is given up, not completed; after a successful
// `finish` this does nothing.
S3StreamedObject::~S3StreamedObject()
{
    abort();
}

void S3StreamedObject::write(const uint8_t* data, size_t size)
{
    // A part sent by an earlier call may have failed since; its error surfaces here, before more
    // bytes are taken.
    rethrowFailure();
    if (m_aborted)
        throw vexa::Error("cannot write '" + shownUrl(m_uri) + "': its upload was aborted");
    try
    {
        append(data, size);
    }
    catch (...)
    {
        abort(); // no part may still read the caller's memory
        throw;
    }
    rethrowFailure();
}

// Cuts the stream into parts. With nothing gathered, a write of 40 MiB at part 1 sends two parts
// of 16 MiB straight from the caller's memory and copies the last 8 MiB into `m_gathering`, where
// the next write goes on filling part 3.
void S3StreamedObject::append(const uint8_t* data, size_t size)
{
    bool borrowed = false;
    while (size > 0)
    {
        const uint64_t partBytes = partBytesAt(m_nextPart);
        if (m_gathering.empty() && size >= partBytes)
        {
            // A whole part in the caller's memory: sent from there.
            send(m_nextPart++, data, static_cast<size_t>(partBytes), nullptr);
            borrowed = true;
        }
        else
        {
            const size_t taken = static_cast<size_t>(std::min<uint64_t>(size, partBytes - m_gathering.size()));
            if (m_gathering.empty())
                m_gathering.reserve(static_cast<size_t>(std::min<uint64_t>(partBytes, kGatheredBytesPending)));
            m_gathering.insert(m_gathering.end(), data, data + taken);
            if (m_gathering.size() == partBytes)
            {
                // The buffer moves into shared ownership, so it lives until the last send of this
                // part lets go of it, while the writer starts a fresh one.
                auto owned = std::make_shared<std::vector<uint8_t>>(std::move(m_gathering));
                m_gathering = std::vector<uint8_t>();
                send(m_nextPart++, owned->data(), owned->size(), owned);
            }
            data += taken;
            size -= taken;
            m_written += taken;
            continue;
        }
        data += partBytes;
        size -= static_cast<size_t>(partBytes);
        m_written += partBytes;
    }
    // The caller's memory is its own again only once its parts are up.
    if (borrowed)
        waitForParts(false);
}

void S3StreamedObject::send(uint64_t number, const uint8_t* bytes, size_t size,
                            std::shared_ptr<std::vector<uint8_t>> owned)
{
    if (number > kMostParts)
        throw vexa::Error(fmt::format("cannot write '{0}': more bytes than S3 takes in one object", shownUrl(m_uri)));
    // The upload starts with the first full part, on the writer's thread and before anything is
    // queued: senders read `m_uploadId` without the lock.
    if (m_uploadId.empty())
        m_uploadId = m_multipart.start(m_uri);
    auto flight = std::make_shared<Flight>();
    flight->number = number;
    flight->bytes = bytes;
    flight->size = size;
    flight->owned = std::move(owned);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (flight->owned)
    {
        // A bounded number of gathered parts wait: the writer waits for a connection instead.
        while (m_ownedBytesPending > 0 && m_ownedBytesPending + size > kGatheredBytesPending && !m_failure)
            if (m_changed.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout &&
                vexa::interruptRequested())
                stopAllLocked(std::make_exception_ptr(
                    vexa::Interrupted("interrupted: the upload of '" + shownUrl(m_uri) + "' was stopped")));
        m_ownedBytesPending += size;
    }
    else
        ++m_borrowedPending;
    ++m_pending;
    // Senders finish in any order, so each ETag has its slot by part number before the part can be
    // sent.
    if (m_etags.size() < number)
        m_etags.resize(static_cast<size_t>(number));
    m_queue.push_back(Job{std::move(flight), false});
    m_changed.notify_all();
    // Another thread is started only when more parts are pending than there are threads, up to
    // `m_connections`.
    if (m_senders.size() < m_pending)
        startSenderLocked();
}

void S3StreamedObject::startSenderLocked()
{
    if (m_senders.size() >= m_connections)
        return;
    try
    {
        m_senders.emplace_back([this]() { sendLoop(); });
    }
    catch (const std::system_error&)
    {
        if (m_senders.empty())
            throw; // not one thread to send with
    }
}

// Takes a part out of the counts exactly once, and only when no send of it still reads its bytes.
// This is what lets `waitForParts` hand borrowed memory back to the caller, even when a part was
// sent twice.
void S3StreamedObject::settleLocked(Flight& flight)
{
    if (!flight.done || flight.running > 0 || flight.accounted)
        return;
    flight.accounted = true;
    if (flight.owned)
        m_ownedBytesPending -= flight.size;
    else
        --m_borrowedPending;
    --m_pending;
    m_flying.erase(std::remove_if(m_flying.begin(), m_flying.end(),
                                  [&](const std::shared_ptr<Flight>& f) { return f.get() == &flight; }),
                   m_flying.end());
    m_changed.notify_all();
}

// The first failure is kept; later ones, such as those of the sends cancelled here, do not replace
// it.
void S3StreamedObject::stopAllLocked(std::exception_ptr failure)
{
    if (!m_failure)
        m_failure = std::move(failure);
    for (const auto& flight : m_flying)
        flight->cancel = true;
}

void S3StreamedObject::sendLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true)
    {
        // Closing ends a sender only once the queue is empty, so queued jobs are still taken and
        // counted out.
        m_changed.wait(lock, [this]() { return m_closing || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        const Job job = std::move(m_queue.front());
        m_queue.pop_front();
        Flight& flight = *job.flight;
        if (flight.done)
            continue; // up already: this was its second send
        if (m_failure)
        {
            // A second send that was never begun leaves the part alone: the first send still runs
            // and settles it on its return.
            if (!job.hedge)
                flight.done = true;
            settleLocked(flight);
            continue;
        }
        // The clock starts with the first send, so a part's time covers its whole wait, even if
        // the second send wins.
        if (flight.running++ == 0 && !job.hedge)
        {
            flight.started = std::chrono::steady_clock::now();
            m_flying.push_back(job.flight);
        }
        // The request runs without the lock, so that other senders and the writer go on meanwhile.
        lock.unlock();
        std::string etag;
        std::exception_ptr failure;
        try
        {
            etag = m_multipart.sendPart(m_uri, m_uploadId, flight.number, flight.bytes, flight.size, &flight.cancel);
        }
        catch (...)
        {
            failure = std::current_exception();
        }
        lock.lock();
        // When one of two sends fails while the other runs, `running` drops from 2 to 1 and
        // nothing else changes: the remaining send decides.
        --flight.running;
        if (!flight.done && !failure)
        {
            // Up: the other send of it, if any, ends at once.
            flight.done = true;
            flight.cancel = true;
            m_etags[static_cast<size_t>(flight.number - 1)] = std::move(etag);
            m_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - flight.started).count());
        }
        else if (!flight.done && flight.running == 0)
        {
            // Failed, and no other send of it is under way: the upload fails.
            flight.done = true;
            stopAllLocked(failure);
        }
        settleLocked(flight);
    }
}

void S3StreamedObject::hedgeStragglersLocked()
{
    // A part that takes three times the median part, and 0.3 s at least, is sent again on
    // another connection: a store that holds one request back now and then (a volume being
    // grown, a busy disk) then costs that request, not the whole upload's end.
    if (m_seconds.size() < 4 || m_failure)
        return;
    std::vector<double> seconds = m_seconds;
    std::nth_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2), seconds.end());
    // With four timings of 0.1, 0.1, 0.2 and 0.4 s, the element at index 2 is 0.2 and the lag 0.6
    // s; with a median of 0.05 s the floor of 0.3 s applies.
    const double lag = std::max(0.3, 3 * seconds[seconds.size() / 2]);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& flight : m_flying)
        if (!flight->done && !flight->hedged && flight->running == 1 &&
            std::chrono::duration<double>(now - flight->started).count() > lag)
        {
            flight->hedged = true;
            // It goes ahead of the parts not yet sent, and `hedged` keeps it to one extra send per
            // part.
            m_queue.push_front(Job{flight, true});
            startSenderLocked();
            m_changed.notify_all();
        }
}

// Waits for all parts, or only for those in the caller's memory. It does not throw on a failed
// upload: it returns when the counts reach zero, and the caller then has to call `rethrowFailure`.
// Each 50 ms without a change it looks for an interrupt and for slow parts.
void S3StreamedObject::waitForParts(bool all)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    bool interrupted = false;
    while (all ? m_pending > 0 : m_borrowedPending > 0)
    {
        if (m_changed.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout)
        {
            if (!interrupted && vexa::interruptRequested())
            {
                // The parts in flight end at once; the caller's memory is free once they have.
                interrupted = true;
                stopAllLocked(std::make_exception_ptr(
                    vexa::Interrupted("interrupted: the upload of '" + shownUrl(m_uri) + "' was stopped")));
            }
            hedgeStragglersLocked();
        }
    }
}

void S3StreamedObject::rethrowFailure()
{
    std::exception_ptr failure;
    {
        // Copied under the lock, which is released before `abort` takes the same mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        failure = m_failure;
    }
    if (failure)
    {
        abort();
        std::rethrow_exception(failure);
    }
}

// Completes the object; a second call after success does nothing. Parts must all be up and the
// senders joined before `m_etags` is read without the lock.
void S3StreamedObject::finish()
{
    if (m_finished)
        return;
    rethrowFailure();
    if (m_aborted)
        throw vexa::Error("cannot write '" + shownUrl(m_uri) + "': its upload was aborted");
    // No part was sent, so everything written is still in `m_gathering`; with nothing written,
    // this puts an empty object.
    if (m_uploadId.empty())
    {
        // Smaller than a part: one PUT.
        HttpCall call = m_multipart.request(m_uri, "PUT");
        call.body = m_gathering.data();
        call.bodySize = m_gathering.size();
        const Response response = httpCall(m_multipart.settings(), call);
        if (response.status != 200)
            throw vexa::Error(fmt::format("cannot write '{0}': {1}", call.shown, httpStatusText(response.status)));
        m_finished = true;
        return;
    }
    if (!m_gathering.empty())
    {
        auto owned = std::make_shared<std::vector<uint8_t>>(std::move(m_gathering));
        m_gathering = std::vector<uint8_t>();
        send(m_nextPart++, owned->data(), owned->size(), owned);
    }
    waitForParts(true);
    rethrowFailure();
    stopSenders();
    try
    {
        vexa::throwIfInterrupted("the upload of '" + shownUrl(m_uri) + "' was stopped");
        m_multipart.complete(m_uri, m_uploadId, m_etags);
    }
    catch (...)
    {
        abort();
        throw;
    }
    m_finished = true;
}

void S3StreamedObject::stopSenders() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_changed.notify_all();
    }
    // Joined without the lock, which the senders need in order to end.
    for (std::thread& sender : m_senders)
        if (sender.joinable())
            sender.join();
    m_senders.clear();
}

void S3StreamedObject::abort() noexcept
{
    if (m_finished || m_aborted)
        return;
    m_aborted = true;
    {
        // The queued parts are dropped; those being sent end at once and count themselves out.
        std::lock_guard<std::mutex> lock(m_mutex);
        stopAllLocked(std::make_exception_ptr(vexa::Error("the upload of '" + shownUrl(m_uri) + "' was aborted")));
        for (const Job& job : m_queue)
        {
            // If this is a queued second send, the first one still runs: `settleLocked` then
            // leaves the part, and the running send counts it out.
            job.flight->done = true;
            settleLocked(*job.flight);
        }
        m_queue.clear();
    }
    // The senders end before the upload is aborted, so no part of this object is sent after that
    // request.
    stopSenders();
    if (m_uploadId.empty())
        return;
    try
    {
        m_multipart.abort(m_uri, m_uploadId);
    }
    catch (const std::exception&) // the bucket's lifecycle rules remove what stays
    {
    }
}

} // namespace plexo::detail
