/*
 * Defines the exception types' destructors out of line, in one place.
 */
#include "vexa/Error.h"

namespace vexa {

Error::~Error() = default;
InvalidArgument::~InvalidArgument() = default;
NotImplemented::~NotImplemented() = default;

} // namespace vexa
