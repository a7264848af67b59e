#pragma once
// What a writer plug-in returns: its owner drives the write.
#include "vexa/Metadata.h"

#include <memory>
#include <string>

namespace vexa {

class Writer
{
public:
    virtual ~Writer() = default;
    virtual void writeAll() = 0;
    virtual void writeInit() = 0;
    virtual void writeData() = 0;
    virtual void writeFinish() = 0;
    virtual std::string name() const = 0;
    virtual std::string version() const = 0;
    virtual void setOption(const std::string& key, std::shared_ptr<VariantDataValue> value) = 0;
};

} // namespace vexa
