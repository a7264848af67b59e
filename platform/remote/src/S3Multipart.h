#pragma once
// The steps of an S3 multipart upload, a request (or a few) each: shared by the upload of a
// staged image and by writes whose parts come from several processes (write_dask's workers).
#include "HttpCall.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plexo::detail {

class S3Multipart
{
public:
    explicit S3Multipart(HttpSettings settings) : m_settings(std::move(settings)) {}
    const HttpSettings& settings() const { return m_settings; }

    // A request about the object `uri` (s3://bucket/key, the key decoded), signed.
    HttpCall request(const std::string& uri, const char* method) const;
    // A new upload of `uri`: its id. Sent again after a failure without an answer; an upload
    // that the lost answer would have named is then aborted.
    std::string start(const std::string& uri) const;
    // Sends part `number` (from 1) and returns its ETag; `stop`, when set, ends it at once.
    std::string sendPart(const std::string& uri, const std::string& uploadId, uint64_t number, const uint8_t* data,
                         size_t size, const std::atomic<bool>* stop = nullptr) const;
    // Completes the upload from the ETags of its parts, in order.
    void complete(const std::string& uri, const std::string& uploadId, const std::vector<std::string>& etags) const;
    // Aborts the upload (a failure is no error: the bucket's lifecycle rules remove such parts).
    void abort(const std::string& uri, const std::string& uploadId) const;
    // The uploads of `uri` other than `uploadId` aborted.
    void abortOthers(const std::string& uri, const std::string& uploadId) const;
    // Whether the object `uri` is there with the ETag `etag` (without quotes; "" for unknown).
    bool holds(const std::string& uri, const std::string& etag) const;

private:
    void completeFrom(const std::string& uri, const std::string& uploadId, const std::string& xml,
                      const std::string& etag) const;

    HttpSettings m_settings;
};

// s3://bucket/key with the key percent-encoded, as a request URL needs it.
std::string encodedKey(const std::string& uri);

} // namespace plexo::detail
