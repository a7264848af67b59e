#pragma once
// An output that a writer fills aside and that takes the place of the old one only when it is
// complete: a local folder (FileReplacement) or a bucket (the remote storage's upload). Every
// writer that writes by path or URI goes through one, so that a write that fails or is killed
// leaves the old image readable wherever it lies.
#include "vexa/DataAccess.h"

#include <memory>
#include <string>

namespace vexa {

class StagedOutput
{
public:
    virtual ~StagedOutput() = default;

    // Where the main file goes: a path, or a URI of the output's storage.
    virtual const std::string& mainPath() const = 0;

    // The stream of the new main file (the header). Its storage() stages every file opened
    // beside it (the data files) as well.
    virtual std::shared_ptr<StreamAccess> mainStream() = 0;
    // Puts every staged file in place as one; a failure leaves the old output as it was.
    virtual void commit() = 0;
    // Drops what was staged; the old output stays as it was. Does nothing once committed.
    virtual void discard() = 0;
    virtual bool committed() const = 0;

    // For writers that fill files themselves (Python's, through the binding): a new empty local
    // file, dropped unless it is bound before the commit; binding makes it the new content of
    // `finalPath` (a path or URI beside the main file); stagedPath gives the local file that
    // holds the new content of `finalPath` ("" when none is staged).
    virtual std::string temporary() = 0;
    // A new descriptor of that file (the caller closes it): writers write through it, never
    // opening the file again by its name.
    virtual int openTemporary(const std::string& temporaryPath) = 0;
    virtual void bind(const std::string& temporaryPath, const std::string& finalPath) = 0;
    virtual std::string stagedPath(const std::string& finalPath) const = 0;
};

} // namespace vexa
