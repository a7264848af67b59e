#pragma once
// An output that a writer fills aside and that takes the place of the old one only when it is
// complete: a local folder (FileReplacement) or a bucket (the remote storage's upload). Every
// writer that writes by path or URI goes through one, so that a write that fails or is killed
// leaves the old image readable wherever it lies.
#include "vexa/DataAccess.h"

#include <memory>

namespace vexa {

class StagedOutput
{
public:
    virtual ~StagedOutput() = default;

    // The stream of the new main file (the header). Its storage() stages every file opened
    // beside it (the data files) as well.
    virtual std::shared_ptr<StreamAccess> mainStream() = 0;
    // Puts every staged file in place as one; a failure leaves the old output as it was.
    virtual void commit() = 0;
    // Drops what was staged; the old output stays as it was. Does nothing once committed.
    virtual void discard() = 0;
    virtual bool committed() const = 0;
};

} // namespace vexa
