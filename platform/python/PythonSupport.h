// Helpers shared by the generated Python modules (_vexa and _plexo). Included from the
// interfaces' header blocks, after the SWIG runtime, so SWIG_* functions and the type
// records of the including module are visible.
#pragma once

#include <vexa/Error.h>

#include <atomic>
#include <cxxabi.h>
#include <exception>
#include <string>

namespace vexa_python {

// Set once the interpreter has begun to shut down (from an atexit hook): from then on, objects
// released on other threads must not call into Python any more.
inline std::atomic<bool>& interpreterEnding()
{
    static std::atomic<bool> ending{false};
    return ending;
}

// Thrown by binding code after it has set a Python error itself; the wrapper's exception
// handler then just returns NULL so the pending error reaches the caller.
struct PythonErrorSet
{
};

// Raises a vexa::Error (or a subtype copied as `T`) as the Python class registered for
// the type record `record`: the exception value owns a heap copy of the error. Without a
// registered class SWIG raises RuntimeError with the wrapper as value.
template <typename T>
inline void raiseError(const T& error, swig_type_info* record)
{
    PyObject* wrapper = SWIG_NewPointerObj(new T(error), record, SWIG_POINTER_OWN);
    SWIG_Python_Raise(wrapper, record ? record->name : "vexa::Error", record);
}

// Runs `work` without the interpreter lock, so that other Python threads go on while it waits
// on a disk or a server; it must not touch Python objects. Its exception passes on once the
// lock is held again (the unwind of a thread the interpreter ends passes untouched).
template <typename Work>
void withoutLock(Work&& work)
{
    PyThreadState* state = PyEval_SaveThread();
    try
    {
        work();
    }
    catch (const abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        PyEval_RestoreThread(state);
        throw;
    }
    PyEval_RestoreThread(state);
}

// A str of UTF-8 bytes from C++ (a message that may quote a file's bytes): what is not UTF-8
// becomes U+FFFD rather than a decoding error.
inline PyObject* text(const std::string& bytes)
{
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

// Last-resort translation of anything that escaped a wrapper's own handlers: the
// interpreter must never abort on a C++ exception.
inline void raiseUnhandled()
{
    try
    {
        throw;
    }
    catch (const PythonErrorSet&)
    {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "error without a Python exception");
    }
    catch (const std::exception& e)
    {
        PyObject* message = text(e.what());
        if (message) // else the codec's MemoryError stays set
        {
            PyErr_SetObject(PyExc_RuntimeError, message);
            Py_DECREF(message);
        }
    }
    catch (...)
    {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Raises the Python exception for an exception caught while the interpreter lock was released.
// The records name the classes to raise; a null record raises that class as vexa::Error.
inline void raiseCaught(std::exception_ptr failure, swig_type_info* error, swig_type_info* invalidArgument,
                        swig_type_info* notImplemented)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const vexa::InvalidArgument& e)
    {
        if (invalidArgument)
            raiseError(e, invalidArgument);
        else
            raiseError(vexa::Error(e), error);
    }
    catch (const vexa::NotImplemented& e)
    {
        if (notImplemented)
            raiseError(e, notImplemented);
        else
            raiseError(vexa::Error(e), error);
    }
    catch (const vexa::Interrupted&)
    {
        // The signal handler's exception, set when the library asked (Interrupts.h).
        if (!PyErr_Occurred())
            PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    catch (const vexa::Error& e)
    {
        raiseError(vexa::Error(e), error);
    }
    catch (...)
    {
        raiseUnhandled();
    }
}

// UTF-8 text of a str, or throws PythonErrorSet with the codec's error (lone surrogates).
inline std::string utf8(PyObject* text)
{
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data)
        throw PythonErrorSet();
    return std::string(data, static_cast<size_t>(size));
}

} // namespace vexa_python
