// The debris of killed S3 writers: found by name and age, removed by the next writer.
#include "S3Debris.h"

#include "plexo/Versioning.h"

#include <fmt/format.h>
#include <vexa/Error.h>
#include <vexa/Text.h>
#include <vexa/Uri.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace plexo::detail {
namespace {

const char* const kMarker = "writer";

// The start time of process `pid` (clock ticks since boot), "" when there is none: with the pid
// it tells a process from a later one given the same number.
std::string processStart(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')'); // the command may hold spaces and parentheses
    if (close == std::string::npos)
        return std::string();
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) // field 22: starttime
        if (i == 22)
            return field;
    return std::string();
}

// Whether the process that wrote the marker `pid start` still runs.
bool writerRuns(const std::string& pid, const std::string& start)
{
    char* end = nullptr;
    const long number = std::strtol(pid.c_str(), &end, 10);
    if (number <= 0 || *end)
        return false;
    if (::kill(static_cast<pid_t>(number), 0) != 0 && errno == ESRCH)
        return false;
    const std::string now = processStart(static_cast<pid_t>(number));
    return now.empty() || now == start; // unreadable: taken as running
}

void removeDeadStaging(const std::string& header)
{
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error);
    if (error)
        return;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    {
        const std::string name = entry.path().filename().string();
        struct stat status {};
        if (name.rfind("plexo-s3-", 0) != 0 || ::lstat(entry.path().c_str(), &status) != 0 ||
            !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
            continue;
        std::ifstream marker(entry.path() / kMarker);
        std::string pid, start, uri;
        if (!(marker >> pid >> start) || !std::getline(marker >> std::ws, uri) || uri != header ||
            writerRuns(pid, start))
            continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

// The texts of every <tag>...</tag> of an XML answer.
std::vector<std::string> entries(const std::string& xml, const std::string& tag)
{
    std::vector<std::string> found;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1))
    {
        const size_t end = xml.find(close, at);
        if (end == std::string::npos)
            break;
        found.push_back(xml.substr(at + open.size(), end - at - open.size()));
    }
    return found;
}

// Seconds since the epoch of an S3 time ("2027-01-04T23:00:00.000Z"); 0 when unreadable.
time_t s3Time(const std::string& text)
{
    std::tm parts{};
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6)
        return 0;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return ::timegm(&parts);
}

// PLEXO_S3_ABANDONED_AFTER, read as every setting is (a bad value is an error, logged below).
long abandonedAfter()
{
    return static_cast<long>(vexa::environmentCount("PLEXO_S3_ABANDONED_AFTER", 3600));
}

// Whether `name` is one a writer of the header with stem `stem` gives its data under a token of
// its own: "<stem>.<8 lowercase hex digits>" and a "." or "_" after.
bool tokenedDataName(const std::string& name, const std::string& stem)
{
    if (name.size() < stem.size() + 11 || name.compare(0, stem.size() + 1, stem + ".") != 0)
        return false;
    for (size_t i = stem.size() + 1; i < stem.size() + 9; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return name[stem.size() + 9] == '.' || name[stem.size() + 9] == '_';
}

class Cleaner
{
public:
    Cleaner(const S3Multipart& multipart, const std::string& header) : m_multipart(multipart), m_header(header)
    {
        const size_t slash = header.rfind('/');
        m_folder = header.substr(0, slash + 1);
        const std::string name = header.substr(slash + 1);
        const size_t dot = name.rfind('.');
        m_stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        const auto [bucket, key] = s3BucketAndKey(encodedKey(header));
        m_bucket = bucket;
        m_keyFolder = key.substr(0, key.rfind('/') + 1);
        m_oldest = std::time(nullptr) - abandonedAfter();
    }

    // The listing of the uploads, or of the objects, whose names begin with the stem (the first
    // thousand: the rest waits for a later write).
    std::string list(bool uploads) const
    {
        HttpCall call = m_multipart.request(m_header, "GET");
        call.target = s3Target(m_multipart.settings(), m_bucket, std::string());
        call.query = {{"prefix", m_keyFolder + m_stem}};
        if (uploads)
            call.query.emplace_back("uploads", "");
        else
            call.query.emplace_back("list-type", "2");
        const Response response = httpCall(m_multipart.settings(), call);
        if (response.status != 200)
            throw vexa::Error(fmt::format("cannot list '{0}': {1}", call.shown, httpStatusText(response.status)));
        return response.text;
    }

    // The name in the header's folder of a listed key ("" for one in a sub-folder).
    std::string nameOf(const std::string& key) const
    {
        const std::string name = key.substr(std::min(key.size(), m_keyFolder.size()));
        return name.find('/') == std::string::npos ? name : std::string();
    }

    bool old(const std::string& time) const { return s3Time(time) != 0 && s3Time(time) <= m_oldest; }

    // Whether the upload saw no part for the whole of the time.
    bool uploadIdle(const std::string& uri, const std::string& uploadId, const std::string& initiated) const
    {
        if (!old(initiated))
            return false;
        HttpCall call = m_multipart.request(uri, "GET");
        call.query = {{"uploadId", uploadId}};
        const Response response = httpCall(m_multipart.settings(), call);
        if (response.status != 200)
            return false;
        for (const std::string& part : entries(response.text, "Part"))
            if (!old(xmlElement(part, "LastModified")))
                return false;
        return true;
    }

    const S3Multipart& m_multipart;
    std::string m_header, m_folder, m_stem, m_bucket, m_keyFolder;
    time_t m_oldest = 0;
};

} // namespace

void markStagingFolder(const std::string& folder, const std::string& header)
{
    std::ofstream marker(folder + "/" + kMarker);
    marker << ::getpid() << " " << processStart(::getpid()) << " " << header << "\n";
}

void removeDebris(const S3Multipart& multipart, const std::string& header, const std::vector<std::string>& plainNames,
                  const std::vector<std::string>& keep)
{
    removeDeadStaging(header);
    try
    {
        const Cleaner cleaner(multipart, header);
        const auto kept = [&](const std::string& name) {
            return std::find(keep.begin(), keep.end(), name) != keep.end();
        };
        for (const std::string& upload : entries(cleaner.list(true), "Upload"))
        {
            const std::string name = cleaner.nameOf(xmlElement(upload, "Key"));
            const bool ours = tokenedDataName(name, cleaner.m_stem) ||
                              std::find(plainNames.begin(), plainNames.end(), name) != plainNames.end();
            const std::string uri = cleaner.m_folder + name, id = xmlElement(upload, "UploadId");
            if (!name.empty() && ours && !id.empty() && cleaner.uploadIdle(uri, id, xmlElement(upload, "Initiated")))
                multipart.abort(uri, id);
        }
        for (const std::string& object : entries(cleaner.list(false), "Contents"))
        {
            const std::string name = cleaner.nameOf(xmlElement(object, "Key"));
            if (name.empty() || !tokenedDataName(name, cleaner.m_stem) || kept(name) ||
                !cleaner.old(xmlElement(object, "LastModified")))
                continue;
            const HttpCall call = multipart.request(cleaner.m_folder + name, "DELETE");
            (void)httpCall(multipart.settings(), call);
        }
    }
    catch (const std::exception& error)
    {
        Logger::write(vexa::LogLevel::WARNING, fmt::format("what killed writers of '{0}' left stays: {1}",
                                                           shownUrl(header), error.what()));
    }
}

} // namespace plexo::detail
