// The framework's Python module _plexo. Its classes and functions follow the framework's
// headers; the data-model types come from the vexa module, which shares SWIG's type
// registry with this one. The declaration order below is the order of the module's method
// table and of the overload lists in its error messages.
%module(moduleimport="import _plexo") plexo

%{
#include <plexo/plexo.h>
#include <vexa/vexa.h>
#include "PythonSupport.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Supplied by the build: the framework version and source revision built against.
#ifndef PLEXO_MODULE_VERSION_STRING
#define PLEXO_MODULE_VERSION_STRING "1.12.0"
#endif
#ifndef PLEXO_MODULE_SHA
#define PLEXO_MODULE_SHA "0000000000000000000000000000000000000000"
#endif
%}

%include <stdint.i>
%include <std_string.i>
%import "vexa.i"

%pythonbegin %{
import vexa  # registers the data-model classes that results of this module use
%}

// Anything a wrapper does not translate by its own exception set ends as RuntimeError;
// binding code that set a Python error itself just returns. The unwind of a thread that the
// interpreter ends at exit passes untouched: catching it would abort the process.
%exception {
    try
    {
        $action
    }
    catch (const abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        vexa_python::raiseUnhandled();
        SWIG_fail;
    }
}

// Calls that open, read or write files run without the interpreter lock, so that other Python
// threads go on (and a slow or stuck file system holds only the calling thread). Their errors
// are translated once the lock is held again: set A keeps vexa::InvalidArgument apart, set B
// raises every vexa::Error as the class registered for vexa::Error.
%define PLEXO_UNLOCKED_A(FUNC) VEXA_UNLOCKED_RAISING(FUNC, SWIGTYPE_p_vexa__InvalidArgument, nullptr) %enddef
%define PLEXO_UNLOCKED_B(FUNC) VEXA_UNLOCKED_RAISING(FUNC, nullptr, nullptr) %enddef

// A receiver that converts to NULL (None) is refused instead of being dereferenced; the
// destructors take None as "nothing to destroy".
%define PLEXO_RECEIVER(TYPE)
%typemap(check) TYPE *self, TYPE const *self %{
    if (!$1 && std::strncmp("$symname", "delete_", 7) != 0)
        %argument_nullref("$1_type", $symname, $argnum);
%}
%enddef
PLEXO_RECEIVER(plexo::OptionMap)
PLEXO_RECEIVER(plexo::GeneralOptions)
PLEXO_RECEIVER(plexo::VersionInfo)

// ---------------------------------------------------------------------------------------
// Option containers
%{
namespace plexo_python {

// Type ids of the four entry kinds.
const vexa::DataType BOOLEAN_TYPE(vexa::DataTypeId::BOOLEAN);
const vexa::DataType STRING_TYPE(vexa::DataTypeId::STRING);
const vexa::DataType INT64_TYPE(vexa::DataTypeId::INT64);
const vexa::DataType DOUBLE_TYPE(vexa::DataTypeId::DOUBLE);

template <typename T, typename Make>
PyObject* listOf(const T* values, size_t count, Make make)
{
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list)
        throw vexa_python::PythonErrorSet();
    for (size_t i = 0; i < count; ++i)
    {
        PyObject* item = make(values[i]);
        if (!item)
        {
            Py_DECREF(list);
            throw vexa_python::PythonErrorSet();
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// The entry under `key` as a Python value: bool, str, int or float for one value, a list
// for an integer or float array of another length.
template <typename Map>
PyObject* optionAt(Map& map, const std::string& key)
{
    if (!map.has(key))
        throw vexa::InvalidArgument("Key not found");
    const vexa::DataType type = map.dtype(key);
    const size_t count = map.count(key);
    PyObject* result = nullptr;
    if (type == BOOLEAN_TYPE)
        result = PyBool_FromLong(map.getBool(key) ? 1 : 0);
    else if (type == STRING_TYPE)
        result = PyUnicode_FromString(map.getString(key).c_str());
    else if (type == INT64_TYPE)
        result = count == 1 ? PyLong_FromLongLong(map.getInt(key))
                            : listOf(map.getIntPtr(key), count, [](int64_t v) { return PyLong_FromLongLong(v); });
    else if (type == DOUBLE_TYPE)
        result = count == 1 ? PyFloat_FromDouble(map.getFloat(key))
                            : listOf(map.getFloatPtr(key), count, [](double v) { return PyFloat_FromDouble(v); });
    else
        throw vexa::Error("Invalid data type");
    if (!result)
        throw vexa_python::PythonErrorSet();
    return result;
}

// Items of a sequence as one array type; any item of another kind is refused.
template <typename T>
std::vector<T> sequenceItems(PyObject* sequence, Py_ssize_t n, int (*accepts)(PyObject*), T (*convert)(PyObject*))
{
    std::vector<T> values(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
    {
        PyObject* item = PySequence_GetItem(sequence, i);
        if (!item)
            throw vexa_python::PythonErrorSet();
        if (!accepts(item))
        {
            Py_DECREF(item);
            throw vexa::InvalidArgument("Invalid list item type");
        }
        const T value = convert(item);
        Py_DECREF(item);
        if (PyErr_Occurred())
            throw vexa_python::PythonErrorSet(); // an int outside the signed 64-bit range
        values[static_cast<size_t>(i)] = value;
    }
    return values;
}

inline int isInt(PyObject* o) { return PyLong_Check(o); }
inline int isFloat(PyObject* o) { return PyFloat_Check(o); }
inline int64_t asInt(PyObject* o) { return PyLong_AsLongLong(o); }
inline double asFloat(PyObject* o) { return PyFloat_AsDouble(o); }

// Stores a Python value under `key`, typed by the value's kind. Everything is converted
// before the container is touched, so a refused value stores nothing.
template <typename Map>
void optionSetAt(Map& map, const std::string& key, PyObject* value)
{
    if (PyBool_Check(value))
    {
        map.setBool(key, value == Py_True);
    }
    else if (PyUnicode_Check(value))
    {
        map.setString(key, vexa_python::utf8(value));
    }
    else if (PyLong_Check(value))
    {
        const int64_t number = PyLong_AsLongLong(value);
        if (number == -1 && PyErr_Occurred())
            throw vexa_python::PythonErrorSet();
        map.setInt(key, number);
    }
    else if (PyFloat_Check(value))
    {
        map.setFloat(key, PyFloat_AsDouble(value));
    }
    else if (PySequence_Check(value))
    {
        const Py_ssize_t n = PySequence_Size(value);
        if (n < 0)
            throw vexa_python::PythonErrorSet();
        if (n == 0)
        {
            // No first item to choose the kind by: an empty integer array.
            map.setInt(key, static_cast<const int64_t*>(nullptr), 0);
            return;
        }
        PyObject* first = PySequence_GetItem(value, 0);
        if (!first)
            throw vexa_python::PythonErrorSet();
        const bool ints = PyLong_Check(first);
        const bool floats = PyFloat_Check(first);
        Py_DECREF(first);
        if (ints)
        {
            const std::vector<int64_t> values = sequenceItems<int64_t>(value, n, isInt, asInt);
            map.setInt(key, values.data(), values.size());
        }
        else if (floats)
        {
            const std::vector<double> values = sequenceItems<double>(value, n, isFloat, asFloat);
            map.setFloat(key, values.data(), values.size());
        }
        else
        {
            throw vexa::InvalidArgument("Invalid list item type");
        }
    }
    else
    {
        throw vexa::InvalidArgument("Invalid value type");
    }
}

} // namespace plexo_python
%}

%catches(vexa::InvalidArgument, vexa::Error) plexo::OptionMap::at;
%catches(vexa::InvalidArgument, vexa::Error) plexo::GeneralOptions::at;
%catches(vexa::InvalidArgument) plexo::OptionMap::set_at;
%catches(vexa::InvalidArgument) plexo::GeneralOptions::set_at;
%catches(vexa::InvalidArgument) plexo::OptionMap::remove;
%catches(vexa::InvalidArgument) plexo::GeneralOptions::remove;
%catches(vexa::InvalidArgument) plexo::OptionMap::count;
%catches(vexa::InvalidArgument) plexo::GeneralOptions::count;
%catches(vexa::InvalidArgument) plexo::OptionMap::dtype;
%catches(vexa::InvalidArgument) plexo::GeneralOptions::dtype;

%rename(to_string) plexo::OptionMap::toString;
// The moving constructor is listed but never chosen: its check is the copy constructor's.
%warnfilter(509) plexo::OptionMap::OptionMap;
%warnfilter(509) plexo::GeneralOptions::GeneralOptions;

namespace plexo {

class OptionMap
{
public:
    OptionMap();
    OptionMap(const OptionMap& other);
    OptionMap(OptionMap&& other);
    virtual ~OptionMap();
    size_t size() const;
    bool empty() const;
    bool has(const std::string& key) const;
    vexa::DataType dtype(const std::string& key) const;
    size_t count(const std::string& key) const;
    void remove(const std::string& key);
    std::string toString() const;
    %extend {
        PyObject* at(const std::string& key) { return plexo_python::optionAt(*$self, key); }
        void set_at(const std::string& key, PyObject* value) { plexo_python::optionSetAt(*$self, key, value); }
    }
};

class GeneralOptions : public OptionMap
{
public:
    GeneralOptions();
    GeneralOptions(const GeneralOptions& other);
    GeneralOptions(GeneralOptions&& other);
    virtual ~GeneralOptions();
    bool has(const std::string& key) const;
    vexa::DataType dtype(const std::string& key) const;
    size_t count(const std::string& key) const;
    void remove(const std::string& key);
    OptionMap select(const std::string& format, const std::string& plugin) const;
    %extend {
        PyObject* at(const std::string& key) { return plexo_python::optionAt(*$self, key); }
        void set_at(const std::string& key, PyObject* value) { plexo_python::optionSetAt(*$self, key, value); }
    }
};

} // namespace plexo

// ---------------------------------------------------------------------------------------
// Image stacks: readers. A list of URIs crosses as a Python sequence of str, converted into
// an array of strings that lives for the call; its length bounds the count.
%typemap(in) const std::string* uris (std::vector<std::string> uriArray) {
    if (!PySequence_Check($input) || PyUnicode_Check($input)) {
        PyErr_SetString(PyExc_TypeError, "not a list");
        SWIG_fail;
    }
    {
        const Py_ssize_t n = PySequence_Size($input);
        if (n < 0)
            SWIG_fail;
        uriArray.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_GetItem($input, i);
            if (!item)
                SWIG_fail;
            if (!PyUnicode_Check(item)) {
                Py_DECREF(item);
                PyErr_SetString(PyExc_TypeError, "list must contains strings");
                SWIG_fail;
            }
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item, &size);
            if (!text) {
                Py_DECREF(item);
                SWIG_fail;
            }
            uriArray[static_cast<size_t>(i)].assign(text, static_cast<size_t>(size));
            Py_DECREF(item);
        }
    }
    $1 = uriArray.data();
}
%typemap(check) size_t uriCount %{
    if ($1 > uriArray1.size()) {
        PyErr_Format(PyExc_ValueError, "count %zu is larger than the %zu URIs given", static_cast<size_t>($1), uriArray1.size());
        SWIG_fail;
    }
%}

PLEXO_UNLOCKED_B(plexo::StackReader::openImageFromPattern)
PLEXO_UNLOCKED_B(plexo::StackReader::readImageFromPattern)
PLEXO_UNLOCKED_B(plexo::StackReader::openImageFromListFile)
PLEXO_UNLOCKED_B(plexo::StackReader::readImageFromListFile)
PLEXO_UNLOCKED_B(plexo::StackReader::openImageFromUriPattern)
PLEXO_UNLOCKED_B(plexo::StackReader::readImageFromUriPattern)
PLEXO_UNLOCKED_B(plexo::StackReader::openImageFromUriList)
PLEXO_UNLOCKED_B(plexo::StackReader::readImageFromUriList)

%rename(open_image_from_pattern) plexo::StackReader::openImageFromPattern;
%rename(read_image_from_pattern) plexo::StackReader::readImageFromPattern;
%rename(open_image_from_list_file) plexo::StackReader::openImageFromListFile;
%rename(read_image_from_list_file) plexo::StackReader::readImageFromListFile;
%rename(open_image_from_uri_pattern) plexo::StackReader::openImageFromUriPattern;
%rename(read_image_from_uri_pattern) plexo::StackReader::readImageFromUriPattern;
%rename(_open_image_from_uri_list_with_dim) plexo::StackReader::openImageFromUriList(const std::string*, size_t, vexa::ImageDimension, const GeneralOptions&);
%rename(_open_image_from_uri_list_without_dim) plexo::StackReader::openImageFromUriList(const std::string*, size_t, const GeneralOptions&);
%rename(_read_image_from_uri_list_with_dim) plexo::StackReader::readImageFromUriList(const std::string*, size_t, vexa::ImageDimension, const GeneralOptions&);
%rename(_read_image_from_uri_list_without_dim) plexo::StackReader::readImageFromUriList(const std::string*, size_t, const GeneralOptions&);

// Forms without options pass empty options.
%feature("action") plexo::StackReader::openImageFromUriPattern(const std::string&, vexa::ImageDimension) %{
    result = plexo::StackReader::openImageFromUriPattern(*arg1, arg2, plexo::GeneralOptions());
%}
%feature("action") plexo::StackReader::openImageFromUriPattern(const std::string&) %{
    result = plexo::StackReader::openImageFromUriPattern(*arg1, plexo::GeneralOptions());
%}
%feature("action") plexo::StackReader::readImageFromUriPattern(const std::string&, vexa::ImageDimension) %{
    result = plexo::StackReader::readImageFromUriPattern(*arg1, arg2, plexo::GeneralOptions());
%}
%feature("action") plexo::StackReader::readImageFromUriPattern(const std::string&) %{
    result = plexo::StackReader::readImageFromUriPattern(*arg1, plexo::GeneralOptions());
%}

%nodefaultctor plexo::StackReader;

namespace plexo {

class StackReader
{
public:
    static std::shared_ptr<vexa::ImageView> openImageFromPattern(const std::string& pattern, vexa::ImageDimension dimension);
    static std::shared_ptr<vexa::ImageView> openImageFromPattern(const std::string& pattern);
    static std::shared_ptr<vexa::ImageView> readImageFromPattern(const std::string& pattern, vexa::ImageDimension dimension);
    static std::shared_ptr<vexa::ImageView> readImageFromPattern(const std::string& pattern);
    static std::shared_ptr<vexa::ImageView> openImageFromListFile(const std::string& path, vexa::ImageDimension dimension);
    static std::shared_ptr<vexa::ImageView> openImageFromListFile(const std::string& path);
    static std::shared_ptr<vexa::ImageView> readImageFromListFile(const std::string& path, vexa::ImageDimension dimension);
    static std::shared_ptr<vexa::ImageView> readImageFromListFile(const std::string& path);
    static std::shared_ptr<vexa::ImageView> openImageFromUriPattern(const std::string& pattern, vexa::ImageDimension dimension,
                                                                    const GeneralOptions& options = GeneralOptions());
    static std::shared_ptr<vexa::ImageView> openImageFromUriPattern(const std::string& pattern,
                                                                    const GeneralOptions& options = GeneralOptions());
    static std::shared_ptr<vexa::ImageView> readImageFromUriPattern(const std::string& pattern, vexa::ImageDimension dimension,
                                                                    const GeneralOptions& options = GeneralOptions());
    static std::shared_ptr<vexa::ImageView> readImageFromUriPattern(const std::string& pattern,
                                                                    const GeneralOptions& options = GeneralOptions());
    static std::shared_ptr<vexa::ImageView> openImageFromUriList(const std::string* uris, size_t uriCount,
                                                                 vexa::ImageDimension dimension, const GeneralOptions& options);
    static std::shared_ptr<vexa::ImageView> openImageFromUriList(const std::string* uris, size_t uriCount,
                                                                 const GeneralOptions& options);
    static std::shared_ptr<vexa::ImageView> readImageFromUriList(const std::string* uris, size_t uriCount,
                                                                 vexa::ImageDimension dimension, const GeneralOptions& options);
    static std::shared_ptr<vexa::ImageView> readImageFromUriList(const std::string* uris, size_t uriCount,
                                                                 const GeneralOptions& options);
};

} // namespace plexo

%extend plexo::StackReader {
%pythoncode %{
    @staticmethod
    def open_image_from_uri_list(uris, dimension=None, options=None):
        """A lazy stack image over the given URIs (a sequence of str), stacked along `dimension`
        (by default the next one)."""
        uris = list(uris)
        options = GeneralOptions() if options is None else options
        if dimension is None:
            return StackReader._open_image_from_uri_list_without_dim(uris, len(uris), options)
        return StackReader._open_image_from_uri_list_with_dim(uris, len(uris), dimension, options)

    @staticmethod
    def read_image_from_uri_list(uris, dimension=None, options=None):
        """The stack image over the given URIs, loaded into memory."""
        uris = list(uris)
        options = GeneralOptions() if options is None else options
        if dimension is None:
            return StackReader._read_image_from_uri_list_without_dim(uris, len(uris), options)
        return StackReader._read_image_from_uri_list_with_dim(uris, len(uris), dimension, options)
%}
}

// ---------------------------------------------------------------------------------------
// Logger
%rename(log_level) plexo::Logger::logLevel;

namespace plexo {

class Logger
{
public:
    static void init(vexa::LogLevel level);
    static vexa::LogLevel logLevel();
};

} // namespace plexo

// ---------------------------------------------------------------------------------------
// Opening, reading, writing
PLEXO_UNLOCKED_A(plexo::openViewFromUri)
PLEXO_UNLOCKED_A(plexo::readImageFromUri)
PLEXO_UNLOCKED_A(plexo::writeViewToUri)
%catches(vexa::Error) plexo::formatFromExtension;
PLEXO_UNLOCKED_B(plexo::openView)
PLEXO_UNLOCKED_B(plexo::readImage)
PLEXO_UNLOCKED_B(plexo::openWriter)
PLEXO_UNLOCKED_B(plexo::writeView)
%catches(vexa::Error) plexo::addCredentials;

%rename(open_view_from_uri) plexo::openViewFromUri;
%rename(read_image_from_uri) plexo::readImageFromUri;
%rename(format_from_extension) plexo::formatFromExtension;
%rename(open_view) plexo::openView;
%rename(read_image) plexo::readImage;
%rename(open_writer) plexo::openWriter;
%rename(write_view_to_uri) plexo::writeViewToUri;
%rename(write_view) plexo::writeView;
%rename(add_credentials) plexo::addCredentials;

%feature("action") plexo::openViewFromUri(const std::string&) %{
    result = plexo::openViewFromUri(*arg1, plexo::GeneralOptions());
%}
%feature("action") plexo::openViewFromUri(const std::string&, const std::string&) %{
    result = plexo::openViewFromUri(*arg1, *arg2, plexo::GeneralOptions());
%}
%feature("action") plexo::readImageFromUri(const std::string&) %{
    result = plexo::readImageFromUri(*arg1, plexo::GeneralOptions());
%}
%feature("action") plexo::writeViewToUri(std::shared_ptr<vexa::View>, const std::string&) %{
    plexo::writeViewToUri(arg1, *arg2, plexo::GeneralOptions());
%}
%feature("action") plexo::writeViewToUri(std::shared_ptr<vexa::View>, const std::string&, const std::string&) %{
    plexo::writeViewToUri(arg1, *arg2, *arg3, plexo::GeneralOptions());
%}

namespace plexo {

bool init();

std::shared_ptr<vexa::View> openViewFromUri(const std::string& uri, const GeneralOptions& options = GeneralOptions());
std::shared_ptr<vexa::View> openViewFromUri(const std::string& uri, const std::string& format,
                                            const GeneralOptions& options = GeneralOptions());

std::shared_ptr<vexa::ImageView> readImageFromUri(const std::string& uri, const GeneralOptions& options = GeneralOptions());

std::string formatFromExtension(const std::string& extension);

std::shared_ptr<vexa::View> openView(const std::string& path);
std::shared_ptr<vexa::View> openView(const std::string& path, const std::string& format);
std::shared_ptr<vexa::View> openView(const vexa::Uri& uri);
std::shared_ptr<vexa::View> openView(const vexa::Uri& uri, const std::string& format);
std::shared_ptr<vexa::View> openView(std::shared_ptr<vexa::DataAccess> access, const std::string& format);
std::shared_ptr<vexa::View> openView(const std::string& path, const std::string& format, const GeneralOptions& options);
std::shared_ptr<vexa::View> openView(const std::string& path, const GeneralOptions& options);
std::shared_ptr<vexa::View> openView(std::shared_ptr<vexa::StreamAccess> stream, const std::string& format,
                                     const GeneralOptions& options);
std::shared_ptr<vexa::View> openView(std::shared_ptr<vexa::RandomAccess> access, const std::string& format,
                                     const GeneralOptions& options);

std::shared_ptr<vexa::ImageView> readImage(const std::string& path, const GeneralOptions& options);
std::shared_ptr<vexa::ImageView> readImage(const std::string& path);

std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, const std::string& path);
std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::DataAccess> access,
                                         const std::string& format);
std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::DataAccess> access,
                                         const std::string& format, const std::string& storageName);
std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, const std::string& path,
                                         const std::string& format, const GeneralOptions& options);
std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, const std::string& path,
                                         const GeneralOptions& options);
std::shared_ptr<vexa::Writer> openWriter(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream,
                                         const std::string& format, const GeneralOptions& options);

void writeViewToUri(std::shared_ptr<vexa::View> view, const std::string& uri, const GeneralOptions& options = GeneralOptions());
void writeViewToUri(std::shared_ptr<vexa::View> view, const std::string& uri, const std::string& format,
                    const GeneralOptions& options = GeneralOptions());

void writeView(std::shared_ptr<vexa::View> view, const std::string& path);
void writeView(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::DataAccess> access, const std::string& format);
void writeView(std::shared_ptr<vexa::View> view, const std::string& path, const std::string& format,
               const GeneralOptions& options);
void writeView(std::shared_ptr<vexa::View> view, const std::string& path, const GeneralOptions& options);
void writeView(std::shared_ptr<vexa::View> view, const std::string& path, const std::string& format);
void writeView(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream, const std::string& format,
               const GeneralOptions& options);
void writeView(std::shared_ptr<vexa::View> view, std::shared_ptr<vexa::StreamAccess> stream, const std::string& format);

void addCredentials(const std::string& scheme, const std::string& user, const std::string& secret);

} // namespace plexo

// ---------------------------------------------------------------------------------------
// Image stacks: writers
PLEXO_UNLOCKED_A(plexo::StackWriter::writeFromPattern)
PLEXO_UNLOCKED_A(plexo::StackWriter::writeFromUriPattern)
%rename(write_from_pattern) plexo::StackWriter::writeFromPattern;
%rename(write_from_uri_pattern) plexo::StackWriter::writeFromUriPattern;
%feature("action") plexo::StackWriter::writeFromUriPattern(std::shared_ptr<vexa::MultiImageView>, const std::string&) %{
    plexo::StackWriter::writeFromUriPattern(arg1, *arg2, plexo::GeneralOptions());
%}
%feature("action") plexo::StackWriter::writeFromUriPattern(std::shared_ptr<vexa::ImageView>, const std::string&) %{
    plexo::StackWriter::writeFromUriPattern(arg1, *arg2, plexo::GeneralOptions());
%}
%nodefaultctor plexo::StackWriter;

namespace plexo {

class StackWriter
{
public:
    static void writeFromPattern(std::shared_ptr<vexa::MultiImageView> images, const std::string& pattern);
    static void writeFromPattern(std::shared_ptr<vexa::ImageView> image, const std::string& pattern);
    static void writeFromUriPattern(std::shared_ptr<vexa::MultiImageView> images, const std::string& pattern,
                                    const GeneralOptions& options = GeneralOptions());
    static void writeFromUriPattern(std::shared_ptr<vexa::ImageView> image, const std::string& pattern,
                                    const GeneralOptions& options = GeneralOptions());
};

} // namespace plexo

// ---------------------------------------------------------------------------------------
// Versioning. PLEXO_VERSION is the version this module was built against, a constant: the
// field setters refuse to change it.
%typemap(memberin) int major, int minor, int patch %{
    if (arg1 == &PLEXO_VERSION)
        SWIG_exception_fail(SWIG_AttributeError, "Variable PLEXO_VERSION is read-only.");
    $1 = $input;
%}
%rename(version_string) plexo::Versioning::versionString;
%rename(check_compatibility) plexo::Versioning::checkCompatibility;
%feature("action") plexo::Versioning::checkCompatibility() %{
    result = plexo::Versioning::checkCompatibility(PLEXO_VERSION);
%}

%{
static const plexo::VersionInfo PLEXO_VERSION = {plexo::PLEXO_VERSION_MAJOR, plexo::PLEXO_VERSION_MINOR,
                                                 plexo::PLEXO_VERSION_PATCH};
static const char* PLEXO_VERSION_STRING = PLEXO_MODULE_VERSION_STRING;
static const char* PLEXO_SHA = PLEXO_MODULE_SHA;
%}

namespace plexo {

struct VersionInfo
{
    int major;
    int minor;
    int patch;
};

class Versioning
{
public:
    static VersionInfo version();
    static std::string versionString();
    static std::string sha();
    static bool checkCompatibility(const VersionInfo& version);
    static bool checkCompatibility();
};

} // namespace plexo

%immutable;
const plexo::VersionInfo PLEXO_VERSION;
const char* PLEXO_VERSION_STRING;
const char* PLEXO_SHA;
%mutable;

%pythoncode "plexo_helpers.py"
