#pragma once
// An object on a web server or in an S3 bucket, as the storage opens it: what the storage and
// the range planning share.
#include "HttpCall.h"
#include "plexo/HttpStorage.h"

#include <vexa/DataAccess.h>
#include <vexa/Error.h>
#include <vexa/Text.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plexo::detail {

// How an object will be read: whole, from its first byte to its last (a header), which any
// server answers, or in pieces (a data file), which needs a server that answers range requests.
enum class Reading
{
    Whole,
    InPieces,
};

// An object on a web server: its size and ETag from a HEAD request made on opening, its bytes
// from range requests that must come from the same version of it.
class HttpObject : public vexa::RandomAccess
{
public:
    HttpObject(std::shared_ptr<HttpStorage> storage, std::string url, Reading reading)
        : m_storage(std::move(storage)), m_url(refuseUserInformation(url)),
          m_requestUrl(m_storage->requestUrl(m_url)), m_shown(shownUrl(m_url)),
          m_scheme(vexa::toLower(m_url.substr(0, m_url.find(':'))))
    {
        if (m_scheme == "s3")
        {
            const auto [bucket, key] = detail::s3BucketAndKey(m_url);
            m_target = detail::s3Target(m_storage->settings(), bucket, key);
        }
        describe(reading);
    }

    std::shared_ptr<vexa::DataStorage> storage() const override { return m_storage; }
    // Without user information or query: the path shows up in messages, and names siblings.
    std::string path() const override { return m_shown; }
    vexa::RandomAccessCapabilitySet capabilities() const override
    {
        return vexa::RandomAccessCapabilitySet(vexa::RandomAccessCapability::READ);
    }
    uint64_t size() override { return m_size; }
    void flush() override {}
    size_t write(uint64_t, size_t, const void*) override
    {
        throw vexa::Error("cannot write to '" + m_shown + "': objects on web servers are read-only");
    }
    size_t read(uint64_t offset, size_t size, void* destination) override
    {
        if (offset >= m_size || size == 0)
            return 0;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(size, m_size - offset));
        readBatch({Piece{offset, count, destination}});
        return count;
    }
    bool readsInBatches() const override { return true; }
    void readBatch(const std::vector<Piece>& pieces) override;

private:
    struct Span
    {
        uint64_t begin;
        uint64_t end;
        std::vector<Piece> pieces;
    };

    void describe(Reading reading);
    void checkRanges() const;
    std::vector<Span> plan(const std::vector<Piece>& pieces) const;
    void fetch(const Span& span) const;
    void fetchRange(uint64_t begin, uint64_t length, uint8_t* out) const;
    Response perform(const char* range, uint8_t* out, size_t capacity, bool head) const;

    std::shared_ptr<HttpStorage> m_storage;
    std::string m_url;
    std::string m_requestUrl;
    std::string m_shown;
    std::string m_scheme;
    detail::S3Target m_target; // s3: where the requests go
    uint64_t m_size = 0;
    std::string m_etag;
};

} // namespace plexo::detail
