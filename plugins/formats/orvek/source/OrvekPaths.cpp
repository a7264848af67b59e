#include "OrvekPaths.h"

#include <vexa/DataAccess.h>
#include <vexa/Error.h>
#include <vexa/Text.h>

#include <boost/filesystem/path.hpp>
#include <fmt/format.h>

namespace OrvekPaths {

std::string imageDataName(const std::string& headerPath)
{
    boost::filesystem::path name = boost::filesystem::path(headerPath).filename();
    name.replace_extension("bin");
    return name.generic_string();
}

std::string frameDataName(const std::string& headerPath, uint64_t frame)
{
    const std::string stem = boost::filesystem::path(headerPath).stem().string();
    return fmt::format("{0}_frame{1}.bin", stem, frame);
}

std::string resolveDataPath(const std::string& headerPath, const std::string& dataName)
{
    boost::filesystem::path joined = boost::filesystem::path(headerPath).parent_path();
    if (joined.empty())
    {
        // Without a folder part the join would keep a leading "/" and name an absolute path;
        // the name is relative to the header's folder, as it is when the header has a folder.
        const size_t start = dataName.find_first_not_of('/');
        return boost::filesystem::path(start == std::string::npos ? std::string() : dataName.substr(start))
            .generic_string();
    }
    joined /= dataName;
    return joined.generic_string();
}

std::string folderOf(const std::string& headerPath)
{
    return boost::filesystem::path(headerPath).parent_path().generic_string();
}

void checkFileName(const std::string& dataName)
{
    // A file name ends at its first NUL: "x.bin\0.evil" would open x.bin.
    if (dataName.find('\0') != std::string::npos)
        throw vexa::Error(fmt::format("The data file name \"{0}\" holds a NUL character, which no file name can hold",
                                      dataName.substr(0, dataName.find('\0')) + "\\u0000" +
                                          dataName.substr(dataName.find('\0') + 1)));
}

void checkStaysInFolder(const std::string& dataName)
{
    checkFileName(dataName);
    if (vexa::leavesFolder(dataName))
        throw vexa::Error(fmt::format("The data file \"{0}\" lies outside the header's folder: an ORVEK header may "
                                      "only name data files in its own folder or below it",
                                      dataName));
}

} // namespace OrvekPaths
