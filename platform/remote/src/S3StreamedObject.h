#pragma once
// A data object sent to S3 while the plug-in writes it: the bytes go up as parts of one
// multipart upload over several connections as soon as a part is full, so that writing an
// image costs the upload alone, with no local copy. A large write is sent straight from the
// caller's memory; small ones are gathered into part buffers, of which a bounded number wait at
// once. Nothing is visible in the bucket until finish() completes the upload.
#include "S3Multipart.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plexo::detail {

class S3StreamedObject
{
public:
    // `uri` is s3://bucket/key (the key decoded); its parts go up on `connections` connections.
    S3StreamedObject(const S3Multipart& multipart, std::string uri, size_t connections);
    // Aborts the upload unless it was finished.
    ~S3StreamedObject();
    S3StreamedObject(const S3StreamedObject&) = delete;
    S3StreamedObject& operator=(const S3StreamedObject&) = delete;

    const std::string& uri() const { return m_uri; }
    uint64_t written() const { return m_written; }
    // Appends `size` bytes; returns once `data` is no longer needed. A part that failed to go up
    // (or Ctrl-C) makes this throw, and the upload is aborted.
    void write(const uint8_t* data, size_t size);
    // Sends what is left and completes the object (one PUT for an object smaller than a part).
    void finish();
    // Stops the parts in flight and aborts the upload; the bucket is as before.
    void abort() noexcept;

    // The size of part `number` (from 1): 16 MiB, doubled every 1,000 parts so that 10,000 of
    // them hold any object S3 takes, never beyond S3's 5 GiB.
    static uint64_t partBytesAt(uint64_t number);

private:
    // A part on its way: shared by its sends (a second one goes when the first lags far behind
    // the others; whichever ends first gives the ETag and stops the other).
    struct Flight
    {
        uint64_t number;
        const uint8_t* bytes;
        size_t size;
        std::shared_ptr<std::vector<uint8_t>> owned; // a gathered part; null for borrowed memory
        std::atomic<bool> cancel{false};             // ends its sends at once
        // With m_mutex held:
        int running = 0;        // sends under way
        bool done = false;      // up, or given up
        bool accounted = false; // counted out of the pending parts (done, and no send under way)
        bool hedged = false;    // a second send was queued
        std::chrono::steady_clock::time_point started;
    };
    struct Job
    {
        std::shared_ptr<Flight> flight;
        bool hedge; // the second send of a part
    };
    void append(const uint8_t* data, size_t size);
    void send(uint64_t number, const uint8_t* bytes, size_t size, std::shared_ptr<std::vector<uint8_t>> owned);
    void sendLoop();
    void startSenderLocked();
    // With m_mutex held: counts a part out once it is done and no send of it is under way.
    void settleLocked(Flight& flight);
    void stopAllLocked(std::exception_ptr failure);
    // A second send for each part whose send has lasted far longer than parts take.
    void hedgeStragglersLocked();
    // Waits until no borrowed part (every part when `all`) is in flight, watching for Ctrl-C.
    void waitForParts(bool all);
    void rethrowFailure();
    void stopSenders() noexcept;

    const S3Multipart& m_multipart;
    const std::string m_uri;
    const size_t m_connections;
    std::string m_uploadId; // "" until the first part goes
    uint64_t m_written = 0;
    uint64_t m_nextPart = 1;
    std::vector<uint8_t> m_gathering; // the part being gathered from small writes
    bool m_finished = false;
    bool m_aborted = false;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_queue;
    std::vector<std::shared_ptr<Flight>> m_flying; // parts with a send under way
    std::vector<double> m_seconds;                 // how long each part took, for spotting stragglers
    size_t m_borrowedPending = 0;                  // borrowed parts queued or being sent
    size_t m_pending = 0;                          // every part queued or being sent
    uint64_t m_ownedBytesPending = 0;
    std::vector<std::string> m_etags; // by part number - 1
    std::exception_ptr m_failure;
    bool m_closing = false;
    std::vector<std::thread> m_senders;
};

} // namespace plexo::detail
