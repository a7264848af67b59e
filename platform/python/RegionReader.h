// The region reader of the numpy-native image layer: a capsule that holds an image view
// (_region_reader), and the functions behind _read_box and _read_key, which read a box of it,
// given in numpy axis order, into a buffer, and turn a simple key into that box (or read the
// element it names). The type records of the error classes are passed in by the interface.
// Included from the interface's header blocks, after the SWIG runtime (which has included
// Python.h).
#pragma once

#include "PythonBuffers.h"
#include "PythonSupport.h"

#include <vexa/Error.h>
#include <vexa/Geometry.h>
#include <vexa/View.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace vexa_python {

const char* const kRegionReaderCapsule = "vexa.RegionReader";

// Single elements up to this size are read through the reader's scratch element.
constexpr size_t kScratchBytes = 64;

// What a reader capsule holds: the view, whether its reads wait on a server (then even the
// smallest read lets go of the interpreter lock), and the exported buffer of a 0-d numpy array
// of the view's element type (none when `scratch.obj` is null) that an element read is copied
// into to become a numpy scalar.
struct RegionReader
{
    std::shared_ptr<vexa::ImageView> view;
    bool remote = false;
    Py_buffer scratch{};

    RegionReader() = default;
    RegionReader(const RegionReader&) = delete;
    RegionReader& operator=(const RegionReader&) = delete;
    // Runs with the interpreter lock held (the capsule's destructor, or _region_reader); past
    // the start of shutdown the buffer is left to the interpreter's own teardown.
    ~RegionReader()
    {
        if (scratch.obj && !interpreterEnding())
            PyBuffer_Release(&scratch);
    }
};

inline void releaseRegionReader(PyObject* capsule)
{
    delete static_cast<RegionReader*>(PyCapsule_GetPointer(capsule, kRegionReaderCapsule));
}

// Index `i` of a sequence as a non-negative integer below `limit` (inclusive); false with a
// Python error set otherwise.
inline bool boxBound(PyObject* sequence, Py_ssize_t i, uint64_t limit, const char* what, uint64_t& value)
{
    PyObject* item = PySequence_GetItem(sequence, i);
    if (!item)
        return false;
    const long long number = PyLong_AsLongLong(item);
    Py_DECREF(item);
    if (number == -1 && PyErr_Occurred())
        return false;
    if (number < 0 || static_cast<uint64_t>(number) > limit)
    {
        PyErr_Format(PyExc_IndexError, "%s %lld of axis %zd lies outside 0..%llu", what, number, i,
                     static_cast<unsigned long long>(limit));
        return false;
    }
    value = static_cast<uint64_t>(number);
    return true;
}

// Reads above this many bytes run without the interpreter lock.
constexpr uint64_t kUnlockedReadBytes = 64 * 1024;

// _read_box(reader, starts, stops, out). The records name the classes its errors are raised as
// (see raiseCaught).
inline PyObject* readBoxCall(PyObject* args, swig_type_info* error, swig_type_info* invalidArgument,
                             swig_type_info* notImplemented)
{
    PyObject *capsule, *starts, *stops, *out;
    if (!PyArg_UnpackTuple(args, "_read_box", 4, 4, &capsule, &starts, &stops, &out))
        return nullptr;
    auto* holder = static_cast<RegionReader*>(PyCapsule_GetPointer(capsule, kRegionReaderCapsule));
    if (!holder)
        return nullptr;
    vexa::ImageView& view = *holder->view;
    try
    {
        const vexa::VectorXu64& shape = view.shape();
        const size_t n = shape.size();
        if (PySequence_Size(starts) < static_cast<Py_ssize_t>(n) || PySequence_Size(stops) < static_cast<Py_ssize_t>(n))
        {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "a box of a %zu-D image needs %zu starts and stops", n, n);
            return nullptr;
        }
        vexa::VectorXu64 origin(n), size(n);
        for (size_t i = 0; i < n; ++i)
        {
            // Numpy axis i is dimension n - 1 - i of the view.
            const size_t d = n - 1 - i;
            uint64_t start, stop;
            if (!boxBound(starts, static_cast<Py_ssize_t>(i), shape[d], "start", start) ||
                !boxBound(stops, static_cast<Py_ssize_t>(i), shape[d], "stop", stop))
                return nullptr;
            origin[d] = start;
            size[d] = stop > start ? stop - start : 0;
        }
        const vexa::RegionXu64 region(origin, size);
        BufferView buffer(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        const uint64_t bytes = region.elementCount() * view.dataType().elementSize();
        if (buffer.size() != bytes)
        {
            PyErr_Format(PyExc_ValueError, "output buffer holds %zu bytes, the box %llu", buffer.size(),
                         static_cast<unsigned long long>(bytes));
            return nullptr;
        }
        if (bytes == 0)
            Py_RETURN_NONE;
        if (bytes <= kUnlockedReadBytes && !holder->remote)
        {
            view.readRegion(region, buffer.data());
            Py_RETURN_NONE;
        }
        copyUnlocked([&] { view.readRegion(region, buffer.data()); });
        Py_RETURN_NONE;
    }
    catch (const abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        raiseCaught(std::current_exception(), error, invalidArgument, notImplemented);
        return nullptr;
    }
}

// A tuple of Python ints, or null with a Python error set.
inline PyObject* integerTuple(const std::vector<uint64_t>& values)
{
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (!tuple)
        return nullptr;
    for (size_t i = 0; i < values.size(); ++i)
    {
        PyObject* number = PyLong_FromUnsignedLongLong(values[i]);
        if (!number)
        {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), number); // steals the reference
    }
    return tuple;
}

// What a key of Python ints and slices of step 1 (a tuple of them, or one alone), one per
// leading axis in numpy order, asks of the image; axes it leaves out are taken whole. A key of
// an int per axis, over a reader with a scratch element, gives that element, read, as a numpy
// scalar; other such keys give (starts, stops, extents): the box to read, in numpy order, and
// the extents of the axes the result keeps (those of the slices and the axes left out). Any
// other key gives None, for the caller's general path: other items (numpy integers, bools,
// other steps, None, ...), more items than axes, an int out of range (the general path then
// says which), a slice whose bounds are no integers.
//
// _read_key(reader, key). The records name the classes its errors are raised as (see
// raiseCaught).
inline PyObject* readKeyCall(PyObject* args, swig_type_info* error, swig_type_info* invalidArgument,
                             swig_type_info* notImplemented)
{
    PyObject *capsule, *key;
    if (!PyArg_UnpackTuple(args, "_read_key", 2, 2, &capsule, &key))
        return nullptr;
    auto* holder = static_cast<RegionReader*>(PyCapsule_GetPointer(capsule, kRegionReaderCapsule));
    if (!holder)
        return nullptr;
    vexa::ImageView& view = *holder->view;
    try
    {
        const vexa::VectorXu64& shape = view.shape();
        const size_t n = shape.size();
        const bool isTuple = PyTuple_CheckExact(key);
        const Py_ssize_t count = isTuple ? PyTuple_Size(key) : 1;
        if (count < 0)
            return nullptr;
        if (static_cast<size_t>(count) > n)
            Py_RETURN_NONE;
        std::vector<uint64_t> starts(n), stops(n), extents;
        extents.reserve(n);
        for (size_t i = 0; i < n; ++i)
        {
            // Numpy axis i is dimension n - 1 - i of the view.
            const uint64_t length = shape[n - 1 - i];
            if (i >= static_cast<size_t>(count))
            {
                starts[i] = 0;
                stops[i] = length;
                extents.push_back(length);
                continue;
            }
            PyObject* item = isTuple ? PyTuple_GetItem(key, static_cast<Py_ssize_t>(i)) : key; // borrowed
            if (!item)
                return nullptr;
            if (PyLong_CheckExact(item))
            {
                int overflow = 0;
                const long long index = PyLong_AsLongLongAndOverflow(item, &overflow);
                if (overflow)
                    Py_RETURN_NONE;
                if (index == -1 && PyErr_Occurred())
                    return nullptr;
                uint64_t position;
                if (index < 0)
                {
                    // -index without overflowing at the smallest long long.
                    const uint64_t back = static_cast<uint64_t>(-(index + 1)) + 1;
                    if (back > length)
                        Py_RETURN_NONE;
                    position = length - back;
                }
                else
                {
                    position = static_cast<uint64_t>(index);
                    if (position >= length)
                        Py_RETURN_NONE;
                }
                starts[i] = position;
                stops[i] = position + 1;
            }
            else if (PySlice_Check(item))
            {
                Py_ssize_t start, stop, step;
                if (PySlice_Unpack(item, &start, &stop, &step) < 0)
                {
                    PyErr_Clear(); // the general path raises the same error for the key
                    Py_RETURN_NONE;
                }
                if (step != 1 || length > static_cast<uint64_t>(PY_SSIZE_T_MAX))
                    Py_RETURN_NONE;
                // Clamps start and stop to 0..length as slice.indices does; an empty slice has
                // its start at most at the end.
                const Py_ssize_t extent = PySlice_AdjustIndices(static_cast<Py_ssize_t>(length), &start, &stop, step);
                starts[i] = static_cast<uint64_t>(start);
                stops[i] = static_cast<uint64_t>(start) + static_cast<uint64_t>(extent);
                extents.push_back(static_cast<uint64_t>(extent));
            }
            else
                Py_RETURN_NONE;
        }

        if (extents.empty() && holder->scratch.obj)
        {
            // One element, read into a buffer of this call (the lock is let go while a server
            // answers), then copied into the scratch element and made a numpy scalar from it
            // with the lock held throughout, so that no other read comes between.
            vexa::VectorXu64 origin(n);
            for (size_t i = 0; i < n; ++i)
                origin[n - 1 - i] = starts[i];
            const vexa::RegionXu64 point(std::move(origin), vexa::VectorXu64(n, 1));
            alignas(16) unsigned char element[kScratchBytes];
            if (holder->remote)
                copyUnlocked([&] { view.readRegion(point, element); });
            else
                view.readRegion(point, element);
            std::memcpy(holder->scratch.buf, element, static_cast<size_t>(holder->scratch.len));
            PyObject* noIndex = PyTuple_New(0);
            if (!noIndex)
                return nullptr;
            PyObject* value = PyObject_GetItem(holder->scratch.obj, noIndex);
            Py_DECREF(noIndex);
            return value;
        }

        PyObject* startTuple = integerTuple(starts);
        PyObject* stopTuple = startTuple ? integerTuple(stops) : nullptr;
        PyObject* extentTuple = stopTuple ? integerTuple(extents) : nullptr;
        PyObject* box = extentTuple ? PyTuple_Pack(3, startTuple, stopTuple, extentTuple) : nullptr;
        Py_XDECREF(startTuple);
        Py_XDECREF(stopTuple);
        Py_XDECREF(extentTuple);
        return box;
    }
    catch (const abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        raiseCaught(std::current_exception(), error, invalidArgument, notImplemented);
        return nullptr;
    }
}

// A region reader over an image view, for _read_box and _read_key. `scratch` is a 0-d numpy
// array of the view's element type, kept to make numpy scalars of single elements, or None;
// one of another size than an element (or than kScratchBytes) is not used.
inline PyObject* _region_reader(std::shared_ptr<vexa::ImageView> view, PyObject* scratch)
{
    if (!view)
        throw vexa::InvalidArgument("no image to read from");
    auto holder = std::make_unique<RegionReader>();
    holder->remote = view->readsAreRemote();
    if (scratch && scratch != Py_None)
    {
        if (PyObject_GetBuffer(scratch, &holder->scratch, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0)
        {
            holder->scratch = Py_buffer{}; // nothing to release
            throw PythonErrorSet();
        }
        const size_t bytes = static_cast<size_t>(holder->scratch.len);
        if (bytes != view->dataType().elementSize() || bytes > kScratchBytes)
        {
            PyBuffer_Release(&holder->scratch); // sets obj to null: no scratch
            holder->scratch = Py_buffer{};
        }
    }
    holder->view = std::move(view);
    PyObject* capsule = PyCapsule_New(holder.get(), kRegionReaderCapsule, releaseRegionReader);
    if (!capsule)
        throw PythonErrorSet(); // the holder, and the scratch's buffer with it, is released here
    holder.release(); // the capsule owns it now
    return capsule;
}

} // namespace vexa_python
