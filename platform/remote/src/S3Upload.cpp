// Writing an image to S3: data objects sent as they are written, what needs seeking staged
// locally, the header uploaded last.
#include "S3Upload.h"

#include "HttpCall.h"
#include "S3Debris.h"
#include "S3StreamedObject.h"
#include "plexo/Versioning.h"
#include "plexo/Framework.h"

#include <fmt/format.h>
#include <vexa/Error.h>
#include <vexa/Interruption.h>
#include <vexa/Text.h>
#include <vexa/Uri.h>
#include <vexa/View.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plexo::detail {
namespace {

// A staged object's local file under the object's URI: the plug-in names siblings from it.
class StagedStream : public vexa::StreamAccess
{
public:
    StagedStream(std::shared_ptr<vexa::StreamAccess> file, std::string uri, std::shared_ptr<vexa::DataStorage> storage)
        : m_file(std::move(file)), m_uri(std::move(uri)), m_storage(std::move(storage))
    {
    }
    std::shared_ptr<vexa::DataStorage> storage() const override { return m_storage; }
    std::string path() const override { return m_uri; }
    vexa::StreamAccessCapabilitySet capabilities() const override { return m_file->capabilities(); }
    size_t read(size_t size, void* destination) override { return m_file->read(size, destination); }
    size_t write(size_t size, const void* source) override { return m_file->write(size, source); }
    void flush() override { m_file->flush(); }
    int64_t tell() override { return m_file->tell(); }
    void seek(int64_t offset, vexa::SeekOrigin origin) override { m_file->seek(offset, origin); }
    using vexa::StreamAccess::seek;

private:
    std::shared_ptr<vexa::StreamAccess> m_file;
    std::string m_uri;
    std::shared_ptr<vexa::DataStorage> m_storage;
};

// A data object written in order (the plug-in's write-only stream): its bytes go up as they come.
class StreamedStream : public vexa::StreamAccess
{
public:
    StreamedStream(std::shared_ptr<S3StreamedObject> object, std::shared_ptr<vexa::DataStorage> storage)
        : m_object(std::move(object)), m_storage(std::move(storage))
    {
    }
    std::shared_ptr<vexa::DataStorage> storage() const override { return m_storage; }
    std::string path() const override { return m_object->uri(); }
    vexa::StreamAccessCapabilitySet capabilities() const override
    {
        return vexa::StreamAccessCapabilitySet{vexa::StreamAccessCapability::WRITE};
    }
    size_t read(size_t, void*) override
    {
        throw vexa::Error("cannot read '" + shownUrl(m_object->uri()) + "': it was opened for writing only");
    }
    size_t write(size_t size, const void* source) override
    {
        m_object->write(static_cast<const uint8_t*>(source), size);
        return size;
    }
    void flush() override {} // parts go up as they fill; the last one at the commit
    int64_t tell() override { return static_cast<int64_t>(m_object->written()); }
    void seek(int64_t, vexa::SeekOrigin) override
    {
        throw vexa::Error("cannot seek in '" + shownUrl(m_object->uri()) + "': it was opened for writing in order");
    }
    using vexa::StreamAccess::seek;

private:
    std::shared_ptr<S3StreamedObject> m_object;
    std::shared_ptr<vexa::DataStorage> m_storage;
};

std::vector<uint8_t> readPart(const std::string& local, uint64_t offset, size_t size)
{
    std::vector<uint8_t> bytes(size);
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw vexa::Error("cannot read the staged object '" + local + "': " + std::strerror(errno));
    size_t done = 0;
    while (done < size)
    {
        const ssize_t got = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            const int error = got < 0 ? errno : EIO;
            ::close(fd);
            throw vexa::Error("cannot read the staged object '" + local + "': " + std::strerror(error));
        }
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    return bytes;
}

// The connections one object's parts go up on: uploads are worth more at once than reads.
size_t uploadConnections(const HttpSettings& settings)
{
    return static_cast<size_t>(std::clamp(4 * settings.maxRequests, 1, 64));
}

// A staged file mapped for reading whole (nothing for an empty one).
class MappedFile
{
public:
    explicit MappedFile(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        if (fd < 0 || ::fstat(fd, &status) != 0)
        {
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            throw vexa::Error("cannot read the staged object '" + path + "': " + std::strerror(error));
        }
        m_size = static_cast<size_t>(status.st_size);
        void* map = m_size ? ::mmap(nullptr, m_size, PROT_READ, MAP_SHARED, fd, 0) : nullptr;
        const int error = errno;
        ::close(fd);
        if (map == MAP_FAILED)
            throw vexa::Error("cannot read the staged object '" + path + "': " + std::strerror(error));
        m_bytes = static_cast<const uint8_t*>(map);
        if (m_bytes)
            ::madvise(const_cast<uint8_t*>(m_bytes), m_size, MADV_SEQUENTIAL);
    }
    ~MappedFile()
    {
        if (m_bytes)
            ::munmap(const_cast<uint8_t*>(m_bytes), m_size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const uint8_t* bytes() const { return m_bytes; }

private:
    const uint8_t* m_bytes = nullptr;
    size_t m_size = 0;
};

// s3://bucket/key with the key percent-decoded: the names the plug-in derives from the header's
// (and writes into it as data file names) are then the keys themselves.
std::string decodedKey(const std::string& uri)
{
    const size_t slash = uri.find('/', 5);
    if (slash == std::string::npos)
        return uri;
    return uri.substr(0, slash + 1) + vexa::Uri::percentDecode(uri.substr(slash + 1));
}

// The last "/"-separated part of a URI and what comes before it.
std::pair<std::string, std::string> folderAndName(const std::string& uri)
{
    const size_t slash = uri.rfind('/');
    return {uri.substr(0, slash), uri.substr(slash + 1)};
}

// `name` without its last extension ("scan.orvek" -> "scan"), as the plug-in takes the stem.
std::string stemOf(const std::string& name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Eight random hexadecimal digits: what tells the data objects of one write from another's.
std::string writeToken()
{
    uint64_t value = 0;
    try
    {
        std::random_device device;
        value = (uint64_t{device()} << 32) ^ device();
    }
    catch (const std::exception&) // no source of randomness: the clock will do
    {
    }
    value ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
    return fmt::format("{:08x}", static_cast<uint32_t>(value ^ (value >> 32)));
}

// An extension that names `format` ("" when none does).
std::string extensionOf(const std::string& format)
{
    for (const auto& [extension, named] : supportedExtensions())
        if (named == format)
            return extension;
    return std::string();
}

// The name the plug-in is given for the header `name`, with `token` where a plug-in keeps it in
// the data names it derives from the header's (before the last extension): "scan.orvek" ->
// "scan.<token>.orvek"; a name without an extension gets the format's.
std::string tokenedName(const std::string& name, const std::string& token, const std::string& format)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + "." + token + "." + extensionOf(format);
    return name.substr(0, dot) + "." + token + name.substr(dot);
}

// A view of the structure an old header describes (its images' number of dimensions and types,
// each extent 1), for asking the plug-in which data files a write of such an image gets.
std::shared_ptr<vexa::View> structureOf(const HeaderDescription& description)
{
    std::vector<std::shared_ptr<vexa::ImageView>> images;
    for (const HeaderImage& image : description.images)
        images.push_back(vexa::MemoryImageView::create(vexa::VectorXu64(image.shape.size(), 1), image.dataType));
    if (description.multiImage)
        return vexa::MemoryMultiImageView::create(images);
    if (images.size() != 1)
        return nullptr;
    return images.front();
}

// The tokens of this writer's names ("scan.<8 hex>.orvek" gives "scan.<8 hex>...") among `names`.
std::vector<std::string> tokensIn(const std::vector<std::string>& names, const std::string& stem)
{
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    std::vector<std::string> tokens;
    for (const std::string& name : names)
        if (name.size() >= stem.size() + 9 && name.compare(0, stem.size() + 1, stem + ".") == 0 &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()) + 1,
                        name.begin() + static_cast<std::ptrdiff_t>(stem.size()) + 9, hex))
            tokens.push_back(name.substr(stem.size() + 1, 8));
    return tokens;
}

} // namespace

std::shared_ptr<S3Upload> S3Upload::create(const std::string& headerUri, const std::string& format,
                                           HttpSettings settings)
{
    return std::shared_ptr<S3Upload>(new S3Upload(headerUri, format, std::move(settings)));
}

S3Upload::S3Upload(std::string headerUri, std::string format, HttpSettings settings)
    : m_header(decodedKey(refuseUserInformation(headerUri))), m_written(m_header), m_format(std::move(format)),
      m_settings(std::move(settings)), m_multipart(m_settings), m_addresses(std::make_shared<HttpStorage>(m_settings))
{
    (void)m_addresses->requestUrl(encodedKey(m_header)); // refuses a URI without bucket or key
    if (replacesAnObject())
    {
        // The plug-in names the data objects after the header it writes: under a header name
        // of its own, this write's data objects get keys no reader of the old image uses. The
        // header is uploaded under its real key all the same.
        readOldImage();
        const auto [folder, name] = folderAndName(m_header);
        const auto inOldNames = [this](const std::string& token) {
            return std::any_of(m_oldNamed.begin(), m_oldNamed.end(),
                               [&](const std::string& old) { return old.find(token) != std::string::npos; });
        };
        std::string token = writeToken();
        for (int attempt = 0; attempt < 8 && inOldNames(token); ++attempt)
            token = writeToken();
        m_written = folder + "/" + tokenedName(name, token, m_format);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "plexo-s3-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw vexa::Error("cannot make a folder to stage the upload of '" + m_header + "' in: " + std::strerror(errno));
    m_folder = pattern;
    markStagingFolder(m_folder, m_header);
}

S3Upload::~S3Upload()
{
    discard();
}

void S3Upload::discard()
{
    // The staged files and unfinished uploads only: what is in the bucket is either the old
    // image or, once committed, the new one.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& object : m_streamed)
        object->abort();
    m_streamed.clear();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

std::shared_ptr<vexa::StreamAccess> S3Upload::mainStream()
{
    return openStream(m_written, vexa::StreamAccessCapabilitySet{vexa::StreamAccessCapability::WRITE,
                                                                 vexa::StreamAccessCapability::SEEK});
}

std::string S3Upload::staged(const std::string& uri) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return stagedLocked(uri);
}

std::shared_ptr<S3StreamedObject> S3Upload::streamedLocked(const std::string& uri) const
{
    for (const auto& object : m_streamed)
        if (object->uri() == uri)
            return object;
    return nullptr;
}

void S3Upload::dropStreamedLocked(const std::string& uri)
{
    const auto found = std::find_if(m_streamed.begin(), m_streamed.end(),
                                    [&](const auto& object) { return object->uri() == uri; });
    if (found == m_streamed.end())
        return;
    (*found)->abort(); // written anew: what went up of it is dropped
    m_streamed.erase(found);
}

std::string S3Upload::stagedLocked(const std::string& uri) const
{
    for (const auto& [name, local] : m_objects)
        if (name == uri)
            return local;
    return std::string();
}

std::shared_ptr<vexa::StreamAccess> S3Upload::openStream(const std::string& uri,
                                                        vexa::StreamAccessCapabilitySet capabilities)
{
    std::string local;
    if (capabilities.has(vexa::StreamAccessCapability::WRITE))
    {
        if (!isS3Uri(uri))
            throw vexa::Error("cannot write '" + uri + "' beside '" + m_header + "': it is not an S3 object");
        std::lock_guard<std::mutex> lock(m_mutex);
        dropStreamedLocked(uri);
        // A data object written in order goes up as it is written. The header (read back and
        // sent last), whatever is sought in, and an object the old header names (refused at
        // the commit, before the bucket is touched) are staged.
        const bool inOrder = !capabilities.has(vexa::StreamAccessCapability::SEEK) &&
                             !capabilities.has(vexa::StreamAccessCapability::READ);
        if (inOrder && uri != m_written && stagedLocked(uri).empty() &&
            std::find(m_oldNamed.begin(), m_oldNamed.end(), uri) == m_oldNamed.end())
        {
            auto object = std::make_shared<S3StreamedObject>(m_multipart, uri, uploadConnections(m_settings));
            m_streamed.push_back(object);
            return std::make_shared<StreamedStream>(std::move(object), shared_from_this());
        }
        if ((local = stagedLocked(uri)).empty())
        {
            local = m_folder + "/" + std::to_string(m_made++);
            m_objects.emplace_back(uri, local);
        }
    }
    else if ((local = staged(uri)).empty() || streamed(uri))
        throw vexa::Error("cannot read '" + shownUrl(uri) + "' while the image is being written to S3");
    auto file = vexa::FileStorage::unconfined()->openStream(local, capabilities);
    return std::make_shared<StagedStream>(std::move(file), uri, shared_from_this());
}

std::string S3Upload::temporary()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string path = m_folder + "/t" + std::to_string(m_made++);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw vexa::Error("cannot make a staging file for '" + shownUrl(m_header) + "': " + std::strerror(errno));
    ::close(fd);
    m_temporaries.push_back(path);
    return path;
}

int S3Upload::openTemporary(const std::string& temporaryPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::find(m_temporaries.begin(), m_temporaries.end(), temporaryPath) == m_temporaries.end())
        throw vexa::InvalidArgument("'" + temporaryPath + "' is not a file that temporary() of this upload made");
    // The staging folder is this process's own (0700): no one else can swap the file.
    const int fd = ::open(temporaryPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw vexa::Error("cannot open the staging file of '" + shownUrl(m_header) + "': " + std::strerror(errno));
    return fd;
}

void S3Upload::bind(const std::string& temporaryPath, const std::string& uri)
{
    if (!isS3Uri(uri))
        throw vexa::Error("cannot write '" + shownUrl(uri) + "' beside '" + shownUrl(m_header) +
                          "': it is not an S3 object");
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto made = std::find(m_temporaries.begin(), m_temporaries.end(), temporaryPath);
    if (made == m_temporaries.end())
        throw vexa::InvalidArgument("'" + temporaryPath + "' is not a file that temporary() of this upload made");
    m_temporaries.erase(made);
    dropStreamedLocked(uri);
    for (auto& [object, local] : m_objects)
        if (object == uri)
        {
            std::error_code ignored;
            std::filesystem::remove(local, ignored); // what a writer staged for it: replaced
            local = temporaryPath;
            return;
        }
    m_objects.emplace_back(uri, temporaryPath);
}

std::string S3Upload::stagedPath(const std::string& uri) const
{
    // The header is staged under the name the plug-in was given (see m_written).
    return staged(uri == m_header ? m_written : uri);
}

std::shared_ptr<vexa::RandomAccess> S3Upload::openRandomAccess(const std::string& uri,
                                                              vexa::RandomAccessCapabilitySet capabilities)
{
    vexa::StreamAccessCapabilitySet streamCapabilities{vexa::StreamAccessCapability::SEEK};
    if (capabilities.has(vexa::RandomAccessCapability::READ))
        streamCapabilities.set(vexa::StreamAccessCapability::READ);
    if (capabilities.has(vexa::RandomAccessCapability::WRITE))
        streamCapabilities.set(vexa::StreamAccessCapability::WRITE);
    return vexa::RandomAccessFactory::fromStream(openStream(uri, streamCapabilities));
}

bool S3Upload::exists(const std::string& uri) const
{
    return !staged(uri).empty() || streamed(uri);
}

bool S3Upload::streamed(const std::string& uri) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return streamedLocked(uri) != nullptr;
}

bool S3Upload::replacesAnObject() const
{
    try
    {
        return m_addresses->exists(encodedKey(m_header));
    }
    catch (const vexa::Error&)
    {
        return true; // unknown (no right to look): write as if replacing, which is safe either way
    }
}

void S3Upload::readOldImage()
{
    // Of the names the old header gives, only those this writer gives the data objects of a
    // header of that name are deleted later: a header naming other objects never gets them
    // deleted.
    const auto [folder, name] = folderAndName(m_header);
    const std::string stem = stemOf(name);
    try
    {
        // Read whole, as a header is read: from any server, whether it answers range requests or
        // not; the format's plug-in says which data objects it names.
        auto stream = m_addresses->openStream(
            encodedKey(m_header),
            vexa::StreamAccessCapabilitySet{vexa::StreamAccessCapability::READ, vexa::StreamAccessCapability::SEEK});
        const HeaderDescription description = describeHeader(stream, m_format, GeneralOptions());
        std::vector<std::string> named;
        for (const HeaderImage& image : description.images)
            if (image.hasData)
                named.push_back(image.dataName);
        for (const std::string& data : named)
            m_oldNamed.push_back(folder + "/" + data);
        // The names a write of such an image under this header's name, or under one of this
        // writer's tokened names of it, gives its data objects: the plug-in says which.
        const auto structure = structureOf(description);
        if (!structure)
            return;
        std::vector<std::string> given = plannedDataNames(structure, name, m_format);
        for (const std::string& token : tokensIn(named, stem))
        {
            const std::vector<std::string> tokened = plannedDataNames(structure, tokenedName(name, token, m_format), m_format);
            given.insert(given.end(), tokened.begin(), tokened.end());
        }
        for (const std::string& data : named)
            if (std::find(given.begin(), given.end(), data) != given.end())
                m_oldData.push_back(folder + "/" + data);
    }
    catch (const std::exception&)
    {
        // An old object that cannot be read as a header: no image of it to keep, none deleted.
        m_oldNamed.clear();
        m_oldData.clear();
    }
}

void S3Upload::commit()
{
    std::vector<std::pair<std::string, std::string>> objects;
    std::vector<std::shared_ptr<S3StreamedObject>> streamedObjects;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        objects = m_objects;
        streamedObjects = m_streamed;
    }
    const auto header = std::find_if(objects.begin(), objects.end(), [&](const auto& o) { return o.first == m_written; });
    if (header == objects.end())
        throw vexa::Error("the plug-in wrote no header for '" + m_header + "'");
    const std::string headerLocal = header->second;
    objects.erase(header);
    // Until the new header is up, readers follow the old one: none of its objects may change.
    for (const auto& [uri, local] : objects)
        if (std::find(m_oldNamed.begin(), m_oldNamed.end(), uri) != m_oldNamed.end())
            throw vexa::Error("cannot replace '" + shownUrl(m_header) + "': its data object '" + shownUrl(uri) +
                              "' would change before the new header is up; delete the old image first");
    for (const auto& object : streamedObjects)
    {
        vexa::throwIfInterrupted("the write of '" + shownUrl(m_header) + "' was stopped before its header went up");
        object->finish();
    }
    for (const auto& [uri, local] : objects)
    {
        vexa::throwIfInterrupted("the write of '" + shownUrl(m_header) + "' was stopped before its header went up");
        put(uri, local);
    }
    // The last moment to stop: once the header is up, the write is done.
    vexa::throwIfInterrupted("the write of '" + shownUrl(m_header) + "' was stopped before its header went up");
    put(m_header, headerLocal);
    // The new header names the new objects: the old image's are left to no reader.
    for (const std::string& old : m_oldData)
    {
        try
        {
            remove(old);
        }
        catch (const std::exception& error) // the image is written: a leftover is no failure
        {
            Logger::write(vexa::LogLevel::WARNING, fmt::format("the old data object '{0}' stays: {1}", shownUrl(old),
                                                         error.what()));
        }
    }
    m_committed = true;
    discard();
    removeDebrisOfDeadWriters();
}

void S3Upload::removeDebrisOfDeadWriters() const
{
    // What the header in the bucket now names is kept, whoever wrote it.
    std::vector<std::string> named, plain;
    try
    {
        auto stream = m_addresses->openStream(
            encodedKey(m_header),
            vexa::StreamAccessCapabilitySet{vexa::StreamAccessCapability::READ, vexa::StreamAccessCapability::SEEK});
        const HeaderDescription description = describeHeader(stream, m_format, GeneralOptions());
        for (const HeaderImage& image : description.images)
            if (image.hasData)
                named.push_back(image.dataName);
        if (const auto structure = structureOf(description))
            plain = plannedDataNames(structure, folderAndName(m_header).second, m_format);
    }
    catch (const std::exception& error)
    {
        Logger::write(vexa::LogLevel::WARNING, fmt::format("what killed writers of '{0}' left stays: {1}",
                                                           shownUrl(m_header), error.what()));
        return;
    }
    removeDebris(m_multipart, m_header, plain, named);
}

void S3Upload::remove(const std::string& uri) const
{
    const HttpCall call = m_multipart.request(uri, "DELETE");
    const Response response = httpCall(m_settings, call);
    if (response.status != 204 && response.status != 200 && response.status != 404)
        throw vexa::Error(fmt::format("cannot delete '{0}': {1}", call.shown, httpStatusText(response.status)));
}

void S3Upload::put(const std::string& uri, const std::string& local) const
{
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(local, error);
    if (error)
        throw vexa::Error("cannot read the staged object of '" + uri + "': " + error.message());
    if (size > kPartBytes)
    {
        putInParts(uri, local, size);
        return;
    }
    const std::vector<uint8_t> bytes = readPart(local, 0, static_cast<size_t>(size));
    HttpCall call = m_multipart.request(uri, "PUT");
    call.body = bytes.data();
    call.bodySize = bytes.size();
    const Response response = httpCall(m_settings, call);
    if (response.status != 200)
        throw vexa::Error(fmt::format("cannot write '{0}': {1}", call.shown, httpStatusText(response.status)));
}

uint64_t S3Upload::partBytesFor(uint64_t size, size_t connections)
{
    // Parts enough for every connection twice over, of 5 MiB (S3's least) to kPartBytes; larger
    // where 10,000 of them would not hold the object (in whole MiB), never beyond S3's 5 GiB.
    const uint64_t mib = uint64_t{1} << 20;
    const uint64_t shared = (size / std::max<uint64_t>(1, 2 * connections) + mib - 1) / mib * mib;
    const uint64_t fitting = std::clamp(shared, kSmallestPart, kPartBytes);
    return std::min(kLargestPart, std::max(fitting, (size / kMostParts + mib) / mib * mib));
}

void S3Upload::putInParts(const std::string& uri, const std::string& local, uint64_t size) const
{
    const uint64_t partBytes = partBytesFor(size, uploadConnections(m_settings));
    const uint64_t partCount = (size + partBytes - 1) / partBytes;
    if (partCount > kMostParts)
        throw vexa::Error(fmt::format("cannot write '{0}': {1} bytes are more than S3 takes in one object",
                                      shownUrl(uri), size));
    // The staged file is sent from a mapping: no copy, and what is in memory is the page cache's.
    const MappedFile staged(local);
    const std::string uploadId = m_multipart.start(uri);
    std::vector<std::string> etags(static_cast<size_t>(partCount));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    // Each connection takes the next part; the first failure stops the others.
    const auto work = [&]() {
        for (uint64_t index = next++; index < partCount && !stop; index = next++)
        {
            try
            {
                const uint64_t offset = index * partBytes;
                etags[static_cast<size_t>(index)] =
                    m_multipart.sendPart(uri, uploadId, index + 1, staged.bytes() + offset,
                                         static_cast<size_t>(std::min(partBytes, size - offset)), &stop);
            }
            catch (...)
            {
                std::lock_guard<std::mutex> lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
                stop = true;
            }
        }
    };
    const size_t connections = std::min<size_t>(static_cast<size_t>(partCount), uploadConnections(m_settings));
    std::atomic<size_t> finished{0};
    std::vector<std::thread> threads;
    try
    {
        for (size_t i = 0; i < connections; ++i)
            threads.emplace_back([&]() {
                work();
                ++finished;
            });
    }
    catch (const std::system_error&)
    {
        // No more threads: those running share the parts.
    }
    if (threads.empty())
        work();
    // This thread watches for Ctrl-C while the parts go up.
    bool interrupted = false;
    while (finished.load() < threads.size())
    {
        if (!interrupted && vexa::interruptRequested())
        {
            interrupted = true;
            stop = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::thread& thread : threads)
        thread.join();
    if (interrupted)
        failure = std::make_exception_ptr(vexa::Interrupted("interrupted: the upload of '" + shownUrl(uri) + "' was stopped"));
    if (failure)
    {
        m_multipart.abort(uri, uploadId);
        std::rethrow_exception(failure);
    }
    try
    {
        vexa::throwIfInterrupted("the upload of '" + shownUrl(uri) + "' was stopped");
        m_multipart.complete(uri, uploadId, etags);
    }
    catch (...)
    {
        m_multipart.abort(uri, uploadId);
        throw;
    }
}

} // namespace plexo::detail
