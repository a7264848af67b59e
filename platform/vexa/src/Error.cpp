/*
 * Gives each of the four exception classes its defaulted destructor here.
 */
#include "vexa/Error.h"

namespace vexa {

Error::~Error() = default;
InvalidArgument::~InvalidArgument() = default;
NotImplemented::~NotImplemented() = default;
Interrupted::~Interrupted() = default;

} // namespace vexa
