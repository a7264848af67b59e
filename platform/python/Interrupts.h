#pragma once
// Ctrl-C during a call that released the interpreter lock: the library asks (vexa::interruptRequested)
// and this check answers, on the main thread only, by running Python's signal handlers. A
// handler's exception (KeyboardInterrupt) stays set on the thread, and the wrapper raises it
// once the library has rolled back and thrown vexa::Interrupted (see raiseCaught).
#include <Python.h>
#include <vexa/Interruption.h>

#include <thread>

namespace vexa_python {

inline void installInterruptCheck()
{
    const std::thread::id mainThread = std::this_thread::get_id(); // modules are imported there
    vexa::setInterruptCheck([mainThread]() {
        if (std::this_thread::get_id() != mainThread || !Py_IsInitialized())
            return false;
        const PyGILState_STATE state = PyGILState_Ensure();
        const bool interrupted = PyErr_Occurred() || PyErr_CheckSignals() < 0;
        PyGILState_Release(state);
        return interrupted;
    });
}

} // namespace vexa_python
