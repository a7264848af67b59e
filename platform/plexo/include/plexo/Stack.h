#pragma once
// Image stacks: N-D images of one shape and type assembled into an (N+1)-D image, and back.
#include "plexo/Options.h"

#include <vexa/Uri.h>
#include <vexa/View.h>

#include <memory>
#include <string>
#include <vector>

namespace plexo {

// Sources: a pattern (printf-style counter "slice_%04d.orvek", or a glob with * and ?, files in
// natural order), a list file (one path per line, relative to the list file's folder; blank lines
// and # comments skipped), a URI pattern, or a list of URIs. `open...` returns a lazy view that
// reads only the slices a region touches; `read...` loads everything into memory.
//
// Counter: one of %d, %0Nd (zero-padded to N digits) or %Nd (space-padded); "%%" is a literal '%'.
// Indices run from 0 (or from 1 when file 0 is missing) up to the first missing file. Wildcards
// apply to the file name only; hidden files match only a pattern that starts with '.'. A pattern
// with neither names one file. A list file may also hold file: URIs. URI patterns are file: URIs
// whose path holds the counter or wildcards; the rest is percent-decoded (write "%%" for a '%'
// that must stay as it is, e.g. before a 'd'). The slices' new axis goes at `dimension` (0 to N
// for N-D slices; NEXT, the default, after the last); properties and metadata come from the
// first slice.
class StackReader
{
public:
    static std::shared_ptr<vexa::ImageView> openImageFromPattern(const std::string& pattern);
    static std::shared_ptr<vexa::ImageView> openImageFromPattern(const std::string& pattern, vexa::ImageDimension dimension);
    static std::shared_ptr<vexa::ImageView> readImageFromPattern(const std::string& pattern);
    static std::shared_ptr<vexa::ImageView> readImageFromPattern(const std::string& pattern, vexa::ImageDimension dimension);
    static std::shared_ptr<vexa::ImageView> openImageFromListFile(const std::string& path);
    static std::shared_ptr<vexa::ImageView> openImageFromListFile(const std::string& path, vexa::ImageDimension dimension);
    static std::shared_ptr<vexa::ImageView> readImageFromListFile(const std::string& path);
    static std::shared_ptr<vexa::ImageView> readImageFromListFile(const std::string& path, vexa::ImageDimension dimension);
    static std::shared_ptr<vexa::ImageView> openImageFromUriPattern(const std::string& pattern, const GeneralOptions& options);
    static std::shared_ptr<vexa::ImageView> openImageFromUriPattern(const std::string& pattern, vexa::ImageDimension dimension,
                                                                    const GeneralOptions& options);
    static std::shared_ptr<vexa::ImageView> readImageFromUriPattern(const std::string& pattern, const GeneralOptions& options);
    static std::shared_ptr<vexa::ImageView> readImageFromUriPattern(const std::string& pattern, vexa::ImageDimension dimension,
                                                                    const GeneralOptions& options);
    static std::shared_ptr<vexa::ImageView> openImageFromUriList(const std::string* uris, size_t count,
                                                                 const GeneralOptions& options);
    static std::shared_ptr<vexa::ImageView> openImageFromUriList(const std::string* uris, size_t count,
                                                                 vexa::ImageDimension dimension, const GeneralOptions& options);
    static std::shared_ptr<vexa::ImageView> readImageFromUriList(const std::string* uris, size_t count,
                                                                 const GeneralOptions& options);
    static std::shared_ptr<vexa::ImageView> readImageFromUriList(const std::string* uris, size_t count,
                                                                 vexa::ImageDimension dimension, const GeneralOptions& options);

    // The files a pattern names, in order (printf counter from 0 while files exist, or glob matches).
    static std::vector<std::string> expandPattern(const std::string& pattern);
    static std::vector<std::string> readListFile(const std::string& path);
};

// Writes each slice along the last dimension of an image, or each frame of a multi-image, to the
// file named by the pattern's counter ("slice_%04d.orvek", numbered from 0); the format comes from
// the file extension. A pattern without a counter is a vexa::InvalidArgument.
class StackWriter
{
public:
    static void writeFromPattern(std::shared_ptr<vexa::ImageView> image, const std::string& pattern);
    static void writeFromPattern(std::shared_ptr<vexa::MultiImageView> images, const std::string& pattern);
    static void writeFromUriPattern(std::shared_ptr<vexa::ImageView> image, const std::string& pattern,
                                    const GeneralOptions& options);
    static void writeFromUriPattern(std::shared_ptr<vexa::MultiImageView> images, const std::string& pattern,
                                    const GeneralOptions& options);
};

} // namespace plexo
