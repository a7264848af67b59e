// Value conversions of the Python modules: shapes, indices and small vectors cross as Python
// tuples; inputs take any sequence of numbers. Lists of names cross as lists of str. Included
// from the interfaces' header blocks, after the SWIG runtime (which has included Python.h).
#pragma once

#include <vexa/Geometry.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa_python {

// Moves numbers and names between Python objects and C++ vectors, with the interpreter lock held
// throughout. On the way in, toValue hands the object to sequenceToValues, which picks the
// toNumber overload by element type and converts item by item. A false return from these three
// means a Python error is already set, so the caller only has to pass the failure on. On the way
// out, toTuple and stringList build new objects that the caller owns.
inline bool toNumber(PyObject* item, uint64_t& out)
{
    if (!PyLong_Check(item))
    {
        PyErr_SetString(PyExc_TypeError, "expected a sequence of non-negative integers");
        return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(item);
    // The all-ones result is also the valid value 2^64 - 1, so only a pending error marks failure;
    // -1 and 2**64 both end here with OverflowError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return false;
    out = value;
    return true;
}

inline bool toNumber(PyObject* item, double& out)
{
    if (!PyLong_Check(item) && !PyFloat_Check(item))
    {
        PyErr_SetString(PyExc_TypeError, "expected a sequence of numbers");
        return false;
    }
    const double value = PyFloat_AsDouble(item);
    // -1.0 is a legal input too; an int too large for a double, such as 10**400, fails here.
    if (value == -1.0 && PyErr_Occurred())
        return false;
    out = value;
    return true;
}

// Sets no error itself. str and bytes are sequences as well, and b"\x01\x02" would otherwise pass
// as the numbers 1 and 2.
inline bool isNumberSequence(PyObject* obj)
{
    return PySequence_Check(obj) && !PyUnicode_Check(obj) && !PyBytes_Check(obj);
}

// Fills `out` (size `count`, or any size when `count` is 0) from a Python sequence.
template <typename T>
bool sequenceToValues(PyObject* obj, std::vector<T>& out, size_t count)
{
    if (!isNumberSequence(obj))
    {
        PyErr_SetString(PyExc_TypeError, "expected a sequence of numbers");
        return false;
    }
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0)
        return false;
    if (count && static_cast<size_t>(n) != count)
    {
        PyErr_Format(PyExc_ValueError, "expected a sequence of %d numbers, got %d", static_cast<int>(count),
                     static_cast<int>(n));
        return false;
    }
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
    {
        PyObject* item = PySequence_GetItem(obj, i);
        if (!item)
            return false;
        const bool ok = toNumber(item, out[static_cast<size_t>(i)]);
        // PySequence_GetItem gave a new reference, dropped before the result is tested so that
        // both outcomes release it.
        Py_DECREF(item);
        if (!ok)
            return false;
    }
    return true;
}

inline bool toValue(PyObject* obj, vexa::VectorXu64& out)
{
    // Filled first, so a failure halfway leaves `out` unchanged.
    std::vector<uint64_t> values;
    if (!sequenceToValues(obj, values, 0))
        return false;
    out = vexa::VectorXu64(std::move(values));
    return true;
}

template <size_t N>
bool toValue(PyObject* obj, vexa::Vector<double, N>& out)
{
    std::vector<double> values;
    if (!sequenceToValues(obj, values, N))
        return false;
    for (size_t i = 0; i < N; ++i)
        out[i] = values[i];
    return true;
}

inline PyObject* toTuple(const vexa::VectorXu64& v)
{
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(v.size()));
    // PyTuple_SetItem takes over the reference to each number; a failed PyTuple_New skips the loop
    // and returns null.
    for (size_t i = 0; t && i < v.size(); ++i)
        PyTuple_SetItem(t, static_cast<Py_ssize_t>(i), PyLong_FromUnsignedLongLong(v[i]));
    return t;
}

template <size_t N>
PyObject* toTuple(const vexa::Vector<double, N>& v)
{
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(N));
    for (size_t i = 0; t && i < N; ++i)
        PyTuple_SetItem(t, static_cast<Py_ssize_t>(i), PyFloat_FromDouble(v[i]));
    return t;
}

// Bytes that are not UTF-8 survive as lone surrogates, 0xFF as U+DCFF, so Python can encode a name
// back to the same bytes; text() would replace them for good.
inline PyObject* stringList(const std::vector<std::string>& values)
{
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    for (size_t i = 0; list && i < values.size(); ++i)
        PyList_SetItem(list, static_cast<Py_ssize_t>(i),
                       PyUnicode_DecodeUTF8(values[i].data(), static_cast<Py_ssize_t>(values[i].size()), "surrogateescape"));
    return list;
}

} // namespace vexa_python
