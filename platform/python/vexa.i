// The data-model Python module: classes for the vexa types, shared with the framework's
// module through SWIG's type registry. The package `vexa` is this proxy plus the numpy and
// metadata helpers of vexa_helpers.py.
%module vexa

%{
#include <vexa/vexa.h>
#include "PythonSupport.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>
%}

%include <stdint.i>
%include <std_string.i>
%include <std_shared_ptr.i>

// ---------------------------------------------------------------------------------------
// Exceptions. Every wrapper translates the vexa::Error family into the Python classes
// registered below; anything else becomes RuntimeError.
%exceptionclass vexa::Error;
%exceptionclass vexa::InvalidArgument;
%exceptionclass vexa::NotImplemented;

%exception {
    try
    {
        $action
    }
    catch (const vexa::InvalidArgument& e)
    {
        vexa_python::raiseError(e, SWIGTYPE_p_vexa__InvalidArgument);
        SWIG_fail;
    }
    catch (const vexa::NotImplemented& e)
    {
        vexa_python::raiseError(e, SWIGTYPE_p_vexa__NotImplemented);
        SWIG_fail;
    }
    catch (const vexa::Error& e)
    {
        vexa_python::raiseError(vexa::Error(e), SWIGTYPE_p_vexa__Error);
        SWIG_fail;
    }
    catch (const abi::__forced_unwind&)
    {
        throw; // a thread the interpreter ends at exit: swallowing its unwind would abort
    }
    catch (...)
    {
        vexa_python::raiseUnhandled();
        SWIG_fail;
    }
}

%warnfilter(401) vexa::Error;
%include <vexa/Error.h>
%extend vexa::Error {
    // Bytes that are not UTF-8 (a name read from a file) become U+FFFD: the text can then be
    // passed on as any other str, into a new vexa.Error too.
    PyObject* __str__() const { return vexa_python::text($self->message()); }
}

// ---------------------------------------------------------------------------------------
// Shared classes: every object handed around by std::shared_ptr.
%shared_ptr(vexa::View)
%shared_ptr(vexa::ImageView)
%shared_ptr(vexa::MultiImageView)
%shared_ptr(vexa::LodImageView)
%shared_ptr(vexa::DataFrameView)
%shared_ptr(vexa::MemoryImageView)
%shared_ptr(vexa::MemoryMultiImageView)
%shared_ptr(vexa::DataAccess)
%shared_ptr(vexa::StreamAccess)
%shared_ptr(vexa::RandomAccess)
%shared_ptr(vexa::DataStorage)
%shared_ptr(vexa::FileStorage)
%shared_ptr(vexa::MemoryStorage)
%shared_ptr(vexa::Extension)
%shared_ptr(vexa::ColumnRenamingExtension)
%shared_ptr(vexa::ColumnUnitExtension)
%shared_ptr(vexa::LutExtension)
%shared_ptr(vexa::ParallelAccessExtension)
%shared_ptr(vexa::TilingInfoExtension)
%shared_ptr(vexa::ViewOriginExtension)
%shared_ptr(vexa::ImageProperties)
%shared_ptr(vexa::MetadataNode)
%shared_ptr(vexa::VariantDataValue)
%shared_ptr(vexa::Writer)
%shared_ptr(vexa::StagedOutput)
%shared_ptr(vexa::FileReplacement)

// ---------------------------------------------------------------------------------------
// Value conversions: shapes, indices and small vectors cross as Python tuples; inputs take
// either the wrapped class or any sequence of numbers. Capability sets and data types also
// take a plain int.
%{
#include "ValueConversions.h"
%}

%define VEXA_SEQUENCE_VALUE(TYPE)
%typemap(in) const TYPE& (TYPE temp, void* argp = 0, int res = 0) {
    res = SWIG_ConvertPtr($input, &argp, $descriptor(TYPE *), 0);
    if (SWIG_IsOK(res) && argp) {
        $1 = reinterpret_cast<$1_ltype>(argp);
    } else if (vexa_python::toValue($input, temp)) {
        $1 = &temp;
    } else {
        SWIG_fail;
    }
}
%typemap(in) TYPE (void* argp = 0, int res = 0) {
    res = SWIG_ConvertPtr($input, &argp, $descriptor(TYPE *), 0);
    if (SWIG_IsOK(res) && argp) {
        $1 = *reinterpret_cast<TYPE*>(argp);
    } else if (!vexa_python::toValue($input, $1)) {
        SWIG_fail;
    }
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER) const TYPE&, TYPE {
    $1 = SWIG_IsOK(SWIG_ConvertPtr($input, 0, $descriptor(TYPE *), SWIG_POINTER_NO_NULL)) ||
         vexa_python::isNumberSequence($input);
}
%typemap(out) const TYPE& { $result = vexa_python::toTuple(*$1); }
%typemap(out) TYPE { $result = vexa_python::toTuple($1); }
%enddef

// A class with an explicit constructor from an integer (bits or id), accepted as a plain int.
%define VEXA_INT_VALUE(TYPE, CTYPE)
%typemap(in) TYPE (void* argp = 0, int res = 0) {
    if (PyLong_Check($input)) {
        const unsigned long long value = PyLong_AsUnsignedLongLong($input);
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())
            SWIG_fail;
        $1 = TYPE(static_cast<CTYPE>(value));
    } else {
        res = SWIG_ConvertPtr($input, &argp, $&1_descriptor, 0);
        if (!SWIG_IsOK(res))
            %argument_fail(res, "$type", $symname, $argnum);
        if (!argp)
            %argument_nullref("$type", $symname, $argnum);
        $1 = *reinterpret_cast<$&1_ltype>(argp);
    }
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER) TYPE {
    $1 = PyLong_Check($input) || SWIG_IsOK(SWIG_ConvertPtr($input, 0, $&1_descriptor, SWIG_POINTER_NO_NULL));
}
%enddef

// Accessors that return a reference into another object hand out a copy, so the Python
// object never outlives what it points into.
%define VEXA_COPY_OUT(TYPE)
%typemap(out) const TYPE& { $result = SWIG_NewPointerObj(new TYPE(*$1), $descriptor(TYPE *), SWIG_POINTER_OWN); }
%enddef

VEXA_INT_VALUE(vexa::DataType, uint64_t)
VEXA_INT_VALUE(vexa::FlagSet<vexa::StreamAccessCapability>, uint32_t)
VEXA_INT_VALUE(vexa::FlagSet<vexa::RandomAccessCapability>, uint32_t)
VEXA_SEQUENCE_VALUE(vexa::VectorX<uint64_t>)
VEXA_SEQUENCE_VALUE(%arg(vexa::Vector<double, 2>))
VEXA_SEQUENCE_VALUE(%arg(vexa::Vector<double, 3>))

// ---------------------------------------------------------------------------------------
// Data types
%ignore vexa::makeDataTypeId;
%ignore vexa::DataType::DataType(DataTypeId);
%rename(__eq__) vexa::DataType::operator==;
%rename(__ne__) vexa::DataType::operator!=;
%include <vexa/DataType.h>
%extend vexa::DataType {
    size_t __hash__() const { return static_cast<size_t>($self->id()); }
    std::string __repr__() const { return "DataType(" + $self->toString() + ")"; }
}

// ---------------------------------------------------------------------------------------
// Capability sets
%ignore vexa::FlagSet::FlagSet(Flag);
%ignore vexa::FlagSet::FlagSet(std::initializer_list<Flag>);
%ignore vexa::FlagSet::set;
%ignore vexa::FlagSet::unset;
%ignore vexa::FlagSet::operator|;
%rename(__eq__) vexa::FlagSet::operator==;
%rename(__ne__) vexa::FlagSet::operator!=;
%include <vexa/FlagSet.h>
%extend vexa::FlagSet {
    bool has(uint32_t flag) const { return ($self->value() & flag) == flag; }
    uint32_t __int__() const { return $self->value(); }
    std::string __repr__() const { return "FlagSet(" + std::to_string($self->value()) + ")"; }
}
%template(StreamAccessCapabilitySet) vexa::FlagSet<vexa::StreamAccessCapability>;
%template(RandomAccessCapabilitySet) vexa::FlagSet<vexa::RandomAccessCapability>;
%template(ImageCapabilitySet) vexa::FlagSet<vexa::ImageCapability>;
%template(MultiImageCapabilitySet) vexa::FlagSet<vexa::MultiImageCapability>;

// ---------------------------------------------------------------------------------------
// Geometry
%ignore vexa::VectorX::VectorX(std::initializer_list<T>);
%ignore vexa::VectorX::VectorX(std::vector<T>);
%ignore vexa::VectorX::operator[];
%ignore vexa::VectorX::at;
%ignore vexa::VectorX::data;
%ignore vexa::VectorX::begin;
%ignore vexa::VectorX::end;
%ignore vexa::VectorX::values;
%ignore vexa::Vector::Vector(std::initializer_list<T>);
%ignore vexa::Vector::operator[];
%ignore vexa::Vector::data;
%ignore vexa::Vector::begin;
%ignore vexa::Vector::end;
%ignore vexa::RegionX::origin();
%ignore vexa::RegionX::size();
%rename(__eq__) vexa::VectorX::operator==;
%rename(__ne__) vexa::VectorX::operator!=;
%rename(__eq__) vexa::Vector::operator==;
%rename(__ne__) vexa::Vector::operator!=;
%rename(__eq__) vexa::RegionX::operator==;
%ignore vexa::Indexer::offset;
%include <vexa/Geometry.h>

%extend vexa::VectorX {
    size_t __len__() const { return $self->size(); }
    T __getitem__(size_t i) const { return $self->at(i); }
    std::string __repr__() const { return $self->toString(); }
}
%extend vexa::Vector {
    size_t __len__() const { return N; }
    T __getitem__(size_t i) const
    {
        if (i >= N)
            throw vexa::InvalidArgument("index out of range");
        return (*$self)[i];
    }
    std::string __repr__() const { return $self->toString(); }
}
%extend vexa::Indexer {
    uint64_t offset(const vexa::VectorX<uint64_t>& index) const
    {
        if (index.size() != $self->shape().size())
            throw vexa::InvalidArgument("index has " + std::to_string(index.size()) + " dimensions, the shape " +
                                        std::to_string($self->shape().size()));
        return $self->offset(index);
    }
}
%template(VectorXu64) vexa::VectorX<uint64_t>;
%template(VectorXi64) vexa::VectorX<int64_t>;
%template(VectorXd) vexa::VectorX<double>;
%template(Vector2d) vexa::Vector<double, 2>;
%template(Vector3d) vexa::Vector<double, 3>;
%template(RegionXu64) vexa::RegionX<uint64_t>;

// ---------------------------------------------------------------------------------------
// Properties
VEXA_COPY_OUT(vexa::SpatialDirections)
VEXA_COPY_OUT(vexa::SpatialCalibrationProperty)
VEXA_COPY_OUT(vexa::ImageInfoProperty)
%ignore vexa::SpatialDirections::operator[];
%ignore vexa::SpatialDirections::begin;
%ignore vexa::SpatialDirections::end;
%rename(__eq__) vexa::SpatialDirections::operator==;
%rename(__ne__) vexa::SpatialDirections::operator!=;
%rename(__eq__) vexa::SpatialCalibrationProperty::operator==;
%rename(__ne__) vexa::SpatialCalibrationProperty::operator!=;
%rename(__eq__) vexa::ImageInfoProperty::operator==;
%rename(__ne__) vexa::ImageInfoProperty::operator!=;
%rename(__eq__) vexa::ImageProperties::operator==;
%include <vexa/Properties.h>

// ---------------------------------------------------------------------------------------
// Metadata
%ignore vexa::VariantDataValue::data;
%ignore vexa::VariantDataValueFactory;
%ignore vexa::ConstMetadataNodeIterator;
%ignore vexa::ConstMetadataNodeIterator::operator++;
%ignore vexa::MetadataNode::begin;
%ignore vexa::MetadataNode::end;
%typemap(out) const std::vector<std::shared_ptr<vexa::MetadataNode>>& {
    $result = PyList_New(static_cast<Py_ssize_t>($1->size()));
    for (size_t i = 0; $result && i < $1->size(); ++i)
        PyList_SetItem($result, static_cast<Py_ssize_t>(i),
                       SWIG_NewPointerObj(new std::shared_ptr<vexa::MetadataNode>((*$1)[i]),
                                          $descriptor(std::shared_ptr<vexa::MetadataNode> *), SWIG_POINTER_OWN));
}
%include <vexa/Metadata.h>

%{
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

inline PyObject* stringList(const std::vector<std::string>& values)
{
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    for (size_t i = 0; list && i < values.size(); ++i)
        PyList_SetItem(list, static_cast<Py_ssize_t>(i),
                       PyUnicode_DecodeUTF8(values[i].data(), static_cast<Py_ssize_t>(values[i].size()), "surrogateescape"));
    return list;
}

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

} // namespace vexa_python
%}

%extend vexa::VariantDataValue {
    // The raw elements as bytes (numbers), or a list of str (text).
    PyObject* _contents() const
    {
        const size_t n = $self->elementCount();
        if ($self->dataType().kind() == vexa::DataTypeKind::TEXT)
        {
            const char* const* texts = static_cast<const char* const*>($self->data());
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
            for (size_t i = 0; list && i < n; ++i)
                PyList_SetItem(list, static_cast<Py_ssize_t>(i),
                               PyUnicode_DecodeUTF8(texts[i], static_cast<Py_ssize_t>(std::strlen(texts[i])),
                                                    "surrogateescape"));
            return list;
        }
        return PyBytes_FromStringAndSize(static_cast<const char*>($self->data()),
                                         static_cast<Py_ssize_t>(n * $self->dataType().elementSize()));
    }
    std::string __repr__() const { return "VariantDataValue(" + $self->toString() + ")"; }
}

%inline %{
namespace vexa_python {
// Makes a value of `type` from the raw elements in a buffer (bytes, numpy array, ...).
std::shared_ptr<vexa::VariantDataValue> _variant_from_buffer(vexa::DataType type, PyObject* data)
{
    return variantFromBuffer(type, data);
}
// Makes a text value from a str (one element) or a sequence of str.
std::shared_ptr<vexa::VariantDataValue> _variant_from_strings(PyObject* texts)
{
    return variantFromStrings(texts);
}
}
%}

// ---------------------------------------------------------------------------------------
// Extensions: only the plain members cross; the containers stay on the C++ side.
%ignore vexa::ColumnRenamingExtension::names;
%ignore vexa::ColumnUnitExtension::units;
%ignore vexa::LutExtension::colors;
%ignore vexa::TilingInfoExtension::tileShape;
%include <vexa/Extension.h>

// ---------------------------------------------------------------------------------------
// Data access
%ignore vexa::StreamAccess::read(size_t, void*);
%ignore vexa::StreamAccess::write(size_t, const void*);
%ignore vexa::StreamAccess::seek(int64_t, SeekOrigin);
%ignore vexa::RandomAccess::read(uint64_t, size_t, void*);
%ignore vexa::RandomAccess::write(uint64_t, size_t, const void*);
%ignore vexa::RandomAccess::Piece;
%ignore vexa::RandomAccess::readBatch;
%ignore vexa::MemoryStorage::Buffer;
%ignore vexa::MemoryStorage::contents(const std::string&) const;
%ignore vexa::MemoryStorage::put(const std::string&, std::vector<uint8_t>);
%ignore vexa::MemoryStorage::names() const;
%ignore vexa::leavesFolder;
%warnfilter(401) vexa::MemoryStorage;
%warnfilter(401) vexa::FileStorage;
%include <vexa/DataAccess.h>


%extend vexa::StreamAccess {
    // Up to `size` bytes from the current position (fewer at the end).
    PyObject* read(size_t size)
    {
        std::string bytes(size, '\0');
        const size_t got = $self->read(size, bytes.data());
        return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(got));
    }
    // Writes a bytes-like object; returns the count written.
    size_t write(PyObject* data)
    {
        vexa_python::BufferView buffer(data, PyBUF_C_CONTIGUOUS);
        return $self->write(buffer.size(), buffer.data());
    }
}
%extend vexa::RandomAccess {
    // Reads run without the interpreter lock (the bytes may come from a server): positioned
    // reads are safe from several threads at once.
    PyObject* read(uint64_t offset, size_t size)
    {
        std::string bytes(size, '\0');
        size_t got = 0;
        vexa_python::withoutLock([&] { got = $self->read(offset, size, bytes.data()); });
        return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(got));
    }
    size_t write(uint64_t offset, PyObject* data)
    {
        vexa_python::BufferView buffer(data, PyBUF_C_CONTIGUOUS);
        return $self->write(offset, buffer.size(), buffer.data());
    }
}
%rename(names) vexa::MemoryStorage::pyNames;
%rename(contents) vexa::MemoryStorage::pyContents;
%rename(put) vexa::MemoryStorage::pyPut;
%extend vexa::MemoryStorage {
    PyObject* pyNames() const { return vexa_python::stringList($self->names()); }
    // The bytes stored under `path`.
    PyObject* pyContents(const std::string& path) const
    {
        const std::vector<uint8_t> bytes = $self->contents(path);
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
    }
    // Stores a copy of a bytes-like object under `path`.
    void pyPut(const std::string& path, PyObject* data)
    {
        vexa_python::BufferView buffer(data, PyBUF_C_CONTIGUOUS);
        const uint8_t* begin = static_cast<const uint8_t*>(buffer.data());
        $self->put(path, std::vector<uint8_t>(begin, begin + buffer.size()));
    }
}

// ---------------------------------------------------------------------------------------
// Uri, dimensions, log levels
%include <vexa/Uri.h>

// The settings every reader of headers and data files applies, read in one place: the header
// size limit (PLEXO_MAX_HEADER_BYTES, else 64 MiB) and the switch that lets data lie outside
// the header's folder (PLEXO_ALLOW_DATA_OUTSIDE_FOLDER).
%rename(max_header_bytes) vexa::maxHeaderBytes;
%rename(data_outside_folder_allowed) vexa::dataOutsideFolderAllowed;
namespace vexa {
uint64_t maxHeaderBytes();
bool dataOutsideFolderAllowed();
}
%extend vexa::Uri {
    std::string __str__() const { return $self->toString(); }
    std::string __repr__() const { return "Uri('" + $self->toString() + "')"; }
}

// ---------------------------------------------------------------------------------------
// Views and writers
%ignore vexa::ImageView::read;
%ignore vexa::ImageView::readRegion;
%ignore vexa::ImageView::write;
%ignore vexa::ImageView::writeRegion;
%ignore vexa::ImageView::buffer;
%ignore vexa::ImageView::bufferReadOnly;
%ignore vexa::MemoryImageView::readRegion;
%ignore vexa::MemoryImageView::writeRegion;
%ignore vexa::MemoryImageView::buffer;
%ignore vexa::MemoryImageView::bufferReadOnly;
%ignore vexa::MemoryImageView::wrap;
%ignore vexa::MemoryImageView::MemoryImageView;
%ignore vexa::MemoryMultiImageView::create(std::vector<std::shared_ptr<ImageView>>);  // create() stays
%include <vexa/View.h>
// Calls that read or write files run without the interpreter lock, so that other Python threads
// go on; their errors are translated once the lock is held again, vexa::InvalidArgument and
// vexa::NotImplemented as the classes their records name (a null record raises them as
// vexa::Error). The framework's module uses it too.
%define VEXA_UNLOCKED_RAISING(FUNC, INVALID_ARGUMENT, NOT_IMPLEMENTED)
%exception FUNC {
    std::exception_ptr failure_;
    Py_BEGIN_ALLOW_THREADS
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
        failure_ = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure_)
    {
        vexa_python::raiseCaught(failure_, SWIGTYPE_p_vexa__Error, INVALID_ARGUMENT, NOT_IMPLEMENTED);
        SWIG_fail;
    }
}
%enddef
// A writer's steps write files.
%define VEXA_UNLOCKED(FUNC)
VEXA_UNLOCKED_RAISING(FUNC, SWIGTYPE_p_vexa__InvalidArgument, SWIGTYPE_p_vexa__NotImplemented)
%enddef
VEXA_UNLOCKED(vexa::Writer::writeAll)
VEXA_UNLOCKED(vexa::Writer::writeInit)
VEXA_UNLOCKED(vexa::Writer::writeData)
VEXA_UNLOCKED(vexa::Writer::writeFinish)
VEXA_UNLOCKED(vexa::FileReplacement::commit)
VEXA_UNLOCKED(vexa::StagedOutput::commit)
%include <vexa/Writer.h>

// Replacing files as one (the writers of the Python layer use it as the framework does).
%ignore vexa::FileReplacement::Staged;
%ignore vexa::FileReplacement::operator=;
%ignore vexa::ReplacingWriter;
%include <vexa/StagedOutput.h>
%warnfilter(401) vexa::FileReplacement;
%include <vexa/FileReplacement.h>


%{
namespace vexa_python {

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

inline vexa::RegionXu64 checkedRegion(const vexa::ImageView& view, const vexa::VectorXu64& origin,
                                      const vexa::VectorXu64& size)
{
    const vexa::VectorXu64& shape = view.shape();
    if (origin.size() != shape.size() || size.size() != shape.size())
        throw vexa::InvalidArgument("region " + vexa::RegionXu64(origin, size).toString() + " does not match the " +
                                    std::to_string(shape.size()) + "-D image of shape " + shape.toString());
    for (size_t i = 0; i < shape.size(); ++i)
        if (origin[i] > shape[i] || size[i] > shape[i] - origin[i])
            throw vexa::InvalidArgument("region " + vexa::RegionXu64(origin, size).toString() +
                                        " lies outside the image of shape " + shape.toString());
    return vexa::RegionXu64(origin, size);
}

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

} // namespace vexa_python
%}


%inline %{
namespace vexa_python {

// An image over the memory of a C-contiguous Python buffer, kept alive by the view.
// Read-only buffers give a read-only view.
std::shared_ptr<vexa::MemoryImageView> _wrap_buffer(const vexa::VectorX<uint64_t>& shape, vexa::DataType type,
                                                    PyObject* data)
{
    Py_buffer buffer;
    bool readOnly = false;
    if (PyObject_GetBuffer(data, &buffer, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0)
    {
        PyErr_Clear();
        if (PyObject_GetBuffer(data, &buffer, PyBUF_C_CONTIGUOUS) != 0)
            throw PythonErrorSet();
        readOnly = true;
    }
    auto held = std::make_shared<HeldBuffer>();
    held->buffer = buffer;
    const vexa::Indexer indexer(shape, type);
    if (static_cast<uint64_t>(held->buffer.len) != indexer.byteSize())
        throw vexa::InvalidArgument("buffer of " + std::to_string(held->buffer.len) + " bytes does not hold an image of shape " +
                                    shape.toString() + " and type " + type.toString() + " (" +
                                    std::to_string(indexer.byteSize()) + " bytes)");
    void* memory = held->buffer.buf;
    return vexa::MemoryImageView::wrap(shape, type, memory, std::shared_ptr<void>(held), readOnly);
}

// Reads a region straight into a writable C-contiguous buffer of exactly its byte size,
// without the interpreter lock.
void _read_region_into(std::shared_ptr<vexa::ImageView> view, const vexa::VectorX<uint64_t>& origin,
                       const vexa::VectorX<uint64_t>& size, PyObject* out)
{
    if (!view)
        throw vexa::InvalidArgument("no image to read from");
    const vexa::RegionXu64 region = checkedRegion(*view, origin, size);
    BufferView buffer(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    const uint64_t bytes = region.elementCount() * view->dataType().elementSize();
    if (buffer.size() != bytes)
        throw vexa::InvalidArgument("output buffer holds " + std::to_string(buffer.size()) + " bytes, the region " +
                                    std::to_string(bytes));
    copyUnlocked([&] { view->readRegion(region, buffer.data()); });
}

// Writes the elements of a C-contiguous buffer into a region of a writable view, without the
// interpreter lock.
void _write_region_from(std::shared_ptr<vexa::ImageView> view, const vexa::VectorX<uint64_t>& origin,
                        const vexa::VectorX<uint64_t>& size, PyObject* data)
{
    if (!view)
        throw vexa::InvalidArgument("no image to write to");
    const vexa::RegionXu64 region = checkedRegion(*view, origin, size);
    BufferView buffer(data, PyBUF_C_CONTIGUOUS);
    const uint64_t bytes = region.elementCount() * view->dataType().elementSize();
    if (buffer.size() != bytes)
        throw vexa::InvalidArgument("source buffer holds " + std::to_string(buffer.size()) + " bytes, the region " +
                                    std::to_string(bytes));
    copyUnlocked([&] { view->writeRegion(region, buffer.data()); });
}

// Writes the elements of a C-contiguous buffer into a region of the dense image (the data
// model's layout, dimension 0 fastest, from byte 0) held by the existing file at `path`,
// without the interpreter lock. The file is opened without truncation: it must already have
// the image's full size, and bytes outside the region stay as they are.
void _write_region_to_file(const std::string& path, const vexa::VectorX<uint64_t>& shape, vexa::DataType type,
                           const vexa::VectorX<uint64_t>& origin, const vexa::VectorX<uint64_t>& size, PyObject* data)
{
    const vexa::Indexer indexer(shape, type);
    const vexa::RegionXu64 region(origin, size);
    const vexa::RegionCopier copier(indexer, region, type);
    BufferView buffer(data, PyBUF_C_CONTIGUOUS);
    const uint64_t bytes = region.elementCount() * type.elementSize();
    if (buffer.size() != bytes)
        throw vexa::InvalidArgument("source buffer holds " + std::to_string(buffer.size()) + " bytes, the region " +
                                    std::to_string(bytes));
    copyUnlocked([&] {
        const auto access = vexa::FileStorage::unconfined()->openForUpdate(path);
        if (access->size() < indexer.byteSize())
            throw vexa::Error("cannot write region " + region.toString() + " into '" + path + "': the file holds " +
                              std::to_string(access->size()) + " bytes, the image " + std::to_string(indexer.byteSize()));
        copier.copyTo(access, buffer.data());
    });
}

// Called from an atexit hook of the module: the interpreter is about to shut down.
void _mark_interpreter_ending()
{
    interpreterEnding() = true;
}

// The concrete view behind a View, or None.
std::shared_ptr<vexa::ImageView> _as_image(std::shared_ptr<vexa::View> view)
{
    return std::dynamic_pointer_cast<vexa::ImageView>(view);
}
std::shared_ptr<vexa::MultiImageView> _as_multi_image(std::shared_ptr<vexa::View> view)
{
    return std::dynamic_pointer_cast<vexa::MultiImageView>(view);
}

} // namespace vexa_python
%}

// The region reader of the numpy-native image layer: a capsule that holds an image view, and
// plain functions that read a box of it, given in numpy axis order, into a buffer, and turn a
// simple key into that box (or read the element it names). Keys of a few elements are read in
// well under a microsecond of binding work; SWIG's general argument conversion would cost several.
%{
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

void releaseRegionReader(PyObject* capsule)
{
    delete static_cast<RegionReader*>(PyCapsule_GetPointer(capsule, kRegionReaderCapsule));
}

// Index `i` of a sequence as a non-negative integer below `limit` (inclusive); false with a
// Python error set otherwise.
bool boxBound(PyObject* sequence, Py_ssize_t i, uint64_t limit, const char* what, uint64_t& value)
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

PyObject* readBox(PyObject*, PyObject* args)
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
        raiseCaught(std::current_exception(), SWIGTYPE_p_vexa__Error, SWIGTYPE_p_vexa__InvalidArgument,
                    SWIGTYPE_p_vexa__NotImplemented);
        return nullptr;
    }
}

// A tuple of Python ints, or null with a Python error set.
PyObject* integerTuple(const std::vector<uint64_t>& values)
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
PyObject* readKey(PyObject*, PyObject* args)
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
        raiseCaught(std::current_exception(), SWIGTYPE_p_vexa__Error, SWIGTYPE_p_vexa__InvalidArgument,
                    SWIGTYPE_p_vexa__NotImplemented);
        return nullptr;
    }
}

} // namespace vexa_python
%}
%native(_read_box) PyObject* vexa_python::readBox(PyObject*, PyObject*);
%native(_read_key) PyObject* vexa_python::readKey(PyObject*, PyObject*);

%inline %{
namespace vexa_python {
// A region reader over an image view, for _read_box and _read_key. `scratch` is a 0-d numpy
// array of the view's element type, kept to make numpy scalars of single elements, or None;
// one of another size than an element (or than kScratchBytes) is not used.
PyObject* _region_reader(std::shared_ptr<vexa::ImageView> view, PyObject* scratch)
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
%}

%pythoncode "vexa_helpers.py"
