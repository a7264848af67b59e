// Metadata values made from Python objects: a VariantDataValue from the raw elements of a
// buffer, or a text value from a str or a sequence of str (the functions _variant_from_buffer
// and _variant_from_strings the vexa module wraps). Included from the interface's header
// blocks, after the SWIG runtime (which has included Python.h).
#pragma once

#include "PythonBuffers.h"
#include "PythonSupport.h"

#include <vexa/DataType.h>
#include <vexa/Error.h>
#include <vexa/Metadata.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vexa_python {

inline std::shared_ptr<vexa::VariantDataValue> variantFromBuffer(vexa::DataType type, PyObject* data)
{
    if (type.kind() == vexa::DataTypeKind::TEXT)
        throw vexa::InvalidArgument("text values are made from strings");
    BufferView buffer(data, PyBUF_C_CONTIGUOUS);
    const size_t elementSize = type.elementSize();
    if (buffer.size() % elementSize != 0)
        throw vexa::InvalidArgument("buffer of " + std::to_string(buffer.size()) + " bytes is not a whole number of " +
                                    type.toString() + " elements");
    return vexa::VariantDataValueFactory::createRaw(type, buffer.data(), buffer.size() / elementSize);
}

inline std::shared_ptr<vexa::VariantDataValue> variantFromStrings(PyObject* texts)
{
    if (PyUnicode_Check(texts))
        return vexa::VariantDataValueFactory::create(utf8(texts));
    if (!PySequence_Check(texts))
    {
        PyErr_SetString(PyExc_TypeError, "expected a str or a sequence of str");
        throw PythonErrorSet();
    }
    const Py_ssize_t n = PySequence_Size(texts);
    if (n < 0)
        throw PythonErrorSet();
    std::vector<std::string> values;
    for (Py_ssize_t i = 0; i < n; ++i)
    {
        PyObject* item = PySequence_GetItem(texts, i);
        if (!item)
            throw PythonErrorSet();
        if (!PyUnicode_Check(item))
        {
            Py_DECREF(item);
            PyErr_SetString(PyExc_TypeError, "expected a sequence of str");
            throw PythonErrorSet();
        }
        try
        {
            values.push_back(utf8(item));
        }
        catch (...)
        {
            Py_DECREF(item);
            throw;
        }
        Py_DECREF(item);
    }
    std::vector<const char*> pointers;
    for (const std::string& v : values)
        pointers.push_back(v.c_str());
    return vexa::VariantDataValueFactory::create(pointers.data(), pointers.size());
}

// Makes a value of `type` from the raw elements in a buffer (bytes, numpy array, ...).
inline std::shared_ptr<vexa::VariantDataValue> _variant_from_buffer(vexa::DataType type, PyObject* data)
{
    return variantFromBuffer(type, data);
}
// Makes a text value from a str (one element) or a sequence of str.
inline std::shared_ptr<vexa::VariantDataValue> _variant_from_strings(PyObject* texts)
{
    return variantFromStrings(texts);
}

} // namespace vexa_python
