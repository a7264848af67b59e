#pragma once
// Writing an image to S3: the data objects the plug-in writes in order go up as they are
// written (as multipart uploads completed at the commit); what it seeks in, and the header, are
// staged in local files. The commit completes the data objects first and puts the header last,
// so that a reader never finds a header before its data.
#include "HttpCall.h"
#include "S3Multipart.h"
#include "plexo/HttpStorage.h"

#include <vexa/DataAccess.h>
#include <vexa/StagedOutput.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plexo::detail {

class S3StreamedObject;

class S3Upload : public vexa::DataStorage, public vexa::StagedOutput, public std::enable_shared_from_this<S3Upload>
{
public:
    // Objects up to this size go up in one PUT, larger ones in parts of at least this size, sent
    // over several connections at once; S3 takes at most kMostParts parts of at most kLargestPart.
    static constexpr uint64_t kPartBytes = uint64_t{16} << 20;
    static constexpr uint64_t kSmallestPart = uint64_t{5} << 20;
    static constexpr uint64_t kMostParts = 10000;
    static constexpr uint64_t kLargestPart = uint64_t{5} << 30;
    // The part size of an object of `size` bytes sent over `connections` connections.
    static uint64_t partBytesFor(uint64_t size, size_t connections);

    // `format` is the image's format, whose plug-in reads an old header there on its own.
    static std::shared_ptr<S3Upload> create(const std::string& headerUri, const std::string& format,
                                            HttpSettings settings);
    ~S3Upload() override;
    S3Upload(const S3Upload&) = delete;
    S3Upload& operator=(const S3Upload&) = delete;

    // The stream of the header: its path() is the header's URI and its storage() this upload,
    // so that the objects the plug-in opens beside it are staged too.
    std::shared_ptr<vexa::StreamAccess> mainStream() override;

    // Writing opens (WRITE) of s3:// names in the header's bucket: write-only ones of data
    // objects go up as they are written, the others are staged; reading opens reach staged
    // objects only.
    std::shared_ptr<vexa::StreamAccess> openStream(const std::string& uri, vexa::StreamAccessCapabilitySet capabilities) override;
    std::shared_ptr<vexa::RandomAccess> openRandomAccess(const std::string& uri,
                                                         vexa::RandomAccessCapabilitySet capabilities) override;
    bool exists(const std::string& uri) const override;
    std::string toString() const override { return "S3Upload(" + m_header + ")"; }

    // Uploads every staged object, the header last (multipart above kPartBytes; an upload that
    // fails is aborted). A failure before the header leaves any old image as it was: when an
    // object is there already, the new data objects go under keys of their own
    // ("scan.<8 hex digits>.bin"), and the old image's data objects are deleted only once the
    // new header is up.
    void commit() override;
    const std::string& mainPath() const override { return m_header; }
    // A new empty file in the staging folder, and that file as the object `uri` of this image
    // (replacing what was staged for it); stagedPath: the local file staged for `uri`.
    std::string temporary() override;
    int openTemporary(const std::string& temporaryPath) override;
    void bind(const std::string& temporaryPath, const std::string& uri) override;
    std::string stagedPath(const std::string& uri) const override;
    // Removes the staged files (the bucket is not touched).
    void discard() override;
    bool committed() const override { return m_committed; }

private:
    S3Upload(std::string headerUri, std::string format, HttpSettings settings);
    // The local file of a staged object, "" for none (stagedLocked: with m_mutex held).
    std::string staged(const std::string& uri) const;
    std::string stagedLocked(const std::string& uri) const;
    // Whether `uri` is being sent as it is written (streamedLocked: that object, with m_mutex held).
    bool streamed(const std::string& uri) const;
    std::shared_ptr<S3StreamedObject> streamedLocked(const std::string& uri) const;
    // Aborts what was sent of `uri` as it was written (it is written anew), with m_mutex held.
    void dropStreamedLocked(const std::string& uri);
    bool replacesAnObject() const;
    void readOldImage();
    void put(const std::string& uri, const std::string& local) const;
    void remove(const std::string& uri) const;
    void putInParts(const std::string& uri, const std::string& local, uint64_t size) const;
    // After the commit: what killed writers of this image left (see S3Debris.h).
    void removeDebrisOfDeadWriters() const;

    std::string m_header;  // where the header goes
    std::string m_written; // the header's name to the plug-in, which names the data objects after it
    std::string m_format;
    std::vector<std::string> m_oldNamed; // the data objects the replaced header names: never written
    std::vector<std::string> m_oldData;  // those of them this writer made, deleted after the commit
    HttpSettings m_settings;
    S3Multipart m_multipart;
    std::shared_ptr<HttpStorage> m_addresses; // maps s3:// URIs onto request URLs
    std::string m_folder;                     // the local staging folder
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_objects; // (URI, local file), in opening order
    bool m_committed = false;
    std::vector<std::string> m_temporaries; // made by temporary(), not bound yet
    size_t m_made = 0;                      // files made in the staging folder, for their names
    // Data objects going up as they are written; after m_multipart, which they use.
    std::vector<std::shared_ptr<S3StreamedObject>> m_streamed;
};

} // namespace plexo::detail
