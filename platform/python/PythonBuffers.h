// The buffer protocol of the vexa module: Python buffers (bytes, bytearray, memoryview, numpy
// arrays) held for the duration of a call (BufferView) or for as long as a view uses their memory
// (HeldBuffer), copies between held buffers without the interpreter lock, and the module's
// atexit hook after which buffers are left to the interpreter's teardown. Included from the
// interface's header blocks, after the SWIG runtime (which has included Python.h).
#pragma once

#include "PythonSupport.h"

#include <cstddef>
#include <cxxabi.h>
#include <exception>

namespace vexa_python {

// Python buffer (bytes, bytearray, memoryview, numpy array) held for the duration of a call.
class BufferView
{
public:
    BufferView(PyObject* obj, int flags)
    {
        if (PyObject_GetBuffer(obj, &m_buffer, flags) != 0)
            throw PythonErrorSet();
    }
    // Past the start of shutdown (a daemon thread unwinding as the interpreter ends it, without
    // the lock) the buffer is left to the interpreter's own teardown.
    ~BufferView()
    {
        if (!interpreterEnding())
            PyBuffer_Release(&m_buffer);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    void* data() const { return m_buffer.buf; }
    size_t size() const { return static_cast<size_t>(m_buffer.len); }

private:
    Py_buffer m_buffer;
};

// Keeps a Python buffer alive for as long as a view uses its memory; releasing it may run
// on any thread, so it takes the interpreter lock.
struct HeldBuffer
{
    Py_buffer buffer;
    ~HeldBuffer()
    {
        // Past the start of shutdown the buffer is left to the interpreter's own teardown.
        if (!Py_IsInitialized() || interpreterEnding())
            return;
        PyGILState_STATE state = PyGILState_Ensure();
        PyBuffer_Release(&buffer);
        PyGILState_Release(state);
    }
};

// Runs `copy` without the interpreter lock; what it throws is thrown again once the lock is held.
// The buffers it copies between are held by BufferViews made before, which keep their objects
// alive and their memory in place.
template <typename F>
void copyUnlocked(F&& copy)
{
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try
    {
        copy();
    }
    catch (const abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure)
        std::rethrow_exception(failure);
}

// Called from an atexit hook of the module: the interpreter is about to shut down.
inline void _mark_interpreter_ending()
{
    interpreterEnding() = true;
}

} // namespace vexa_python
