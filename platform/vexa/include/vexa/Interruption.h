#pragma once
// Whether the user asked to stop: long operations that go on without the host language's
// attention (an upload, with the interpreter's lock released) ask now and then, and throw
// vexa::Interrupted. The host sets the check (the Python module: a pending Ctrl-C); without one
// nothing interrupts.
#include <functional>
#include <string>

namespace vexa {

// The check, called from any thread that asks; nullptr for none.
void setInterruptCheck(std::function<bool()> check);
bool interruptRequested();
// Throws vexa::Interrupted ("interrupted: <what>") when the user asked to stop.
void throwIfInterrupted(const std::string& what);

} // namespace vexa
