#pragma once
// Names of ORVEK data files. Headers store data file names relative to the header's folder;
// readers and writers open them in that folder, through the header stream's storage.
#include <cstdint>
#include <string>

namespace OrvekPaths {

// "scan.bin" for the header path "out/scan.orvek".
std::string imageDataName(const std::string& headerPath);
// "scan_frame3.bin" for the header path "out/scan.orvek" and frame 3.
std::string frameDataName(const std::string& headerPath, uint64_t frame);
// The name a storage opens for `dataName` stored beside `headerPath`: the header's folder
// joined with it, in generic form ("out/scan.bin").
std::string resolveDataPath(const std::string& headerPath, const std::string& dataName);
// The folder part of `headerPath` in generic form ("" when it has none).
std::string folderOf(const std::string& headerPath);
// Refuses (vexa::Error) a data name that climbs out of the header's folder.
void checkStaysInFolder(const std::string& dataName);
// Refuses a name no file can have (one holding NUL).
void checkFileName(const std::string& dataName);

} // namespace OrvekPaths
