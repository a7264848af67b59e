// ReplacingWriter: a writer whose files go through a FileReplacement.
#include "vexa/FileReplacement.h"

#include "vexa/Error.h"

#include <utility>

namespace vexa {

ReplacingWriter::ReplacingWriter(std::shared_ptr<Writer> inner, std::shared_ptr<StagedOutput> output)
    : m_inner(std::move(inner)), m_replacement(std::move(output))
{
    // Checked once here, because the other methods and the destructor use both pointers without a
    // test.
    if (!m_inner || !m_replacement)
        throw InvalidArgument("ReplacingWriter needs a writer and a replacement");
}

ReplacingWriter::~ReplacingWriter()
{
    try
    {
        // A sequence given up before writeFinish is undone here. An exception must not leave a
        // destructor, hence the empty handler.
        if (!m_replacement->committed())
            m_replacement->discard();
    }
    catch (...)
    {
    }
}

// Runs one step of the inner writer; when it throws, the replacement is discarded before the
// caller sees the exception.
template <typename Step>
void ReplacingWriter::guarded(Step&& step)
{
    try
    {
        step();
    }
    catch (...)
    {
        m_replacement->discard();
        throw;
    }
}

void ReplacingWriter::writeAll()
{
    // The commit is inside the guarded step, so a commit that throws is followed by a discard too.
    guarded([this] {
        m_inner->writeAll();
        m_replacement->commit();
    });
}

void ReplacingWriter::writeInit()
{
    // Neither this step nor writeData commits: the replacement stays open until writeFinish.
    guarded([this] { m_inner->writeInit(); });
}

void ReplacingWriter::writeData()
{
    guarded([this] { m_inner->writeData(); });
}

void ReplacingWriter::writeFinish()
{
    guarded([this] {
        m_inner->writeFinish();
        m_replacement->commit();
    });
}

std::string ReplacingWriter::name() const
{
    return m_inner->name();
}

std::string ReplacingWriter::version() const
{
    return m_inner->version();
}

void ReplacingWriter::setOption(const std::string& key, std::shared_ptr<VariantDataValue> value)
{
    m_inner->setOption(key, std::move(value));
}

} // namespace vexa
