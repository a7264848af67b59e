#pragma once
// Exception family of the data model: every failure of vexa and plexo is a vexa::Error.
#include <stdexcept>
#include <string>

namespace vexa {

class Error : public std::exception
{
public:
    explicit Error(std::string message) : m_message(std::move(message)) {}
    ~Error() override; // defined in the library: one type identity across modules
    const char* what() const noexcept override { return m_message.c_str(); }
    const std::string& message() const noexcept { return m_message; }

private:
    std::string m_message;
};

// A bad argument given by the caller.
class InvalidArgument : public Error
{
public:
    using Error::Error;
    ~InvalidArgument() override;
};

// An operation that this object does not support.
class NotImplemented : public Error
{
public:
    using Error::Error;
    ~NotImplemented() override;
};

// An operation stopped because the user asked it to (Ctrl-C, see Interruption.h); what it had
// begun to write is rolled back.
class Interrupted : public Error
{
public:
    using Error::Error;
    ~Interrupted() override;
};

} // namespace vexa
