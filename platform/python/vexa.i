// The data-model Python module: classes for the vexa types, shared with the framework's
// module through SWIG's type registry. The package `vexa` is this proxy plus the numpy and
// metadata helpers of vexa_helpers.py.
%module(docstring="vexa: the data model of images: views (ImageView, MultiImageView), data types, calibration and image information, metadata trees, storages and streams, with numpy in and out (image_from_numpy, image_to_numpy, metadata_from_dict, metadata_to_dict).") vexa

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
#include "PythonBuffers.h"
#include "VariantValues.h"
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

// Metadata values made from a buffer's raw elements, or from str (VariantValues.h).
namespace vexa_python {
std::shared_ptr<vexa::VariantDataValue> _variant_from_buffer(vexa::DataType type, PyObject* data);
std::shared_ptr<vexa::VariantDataValue> _variant_from_strings(PyObject* texts);
}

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
#include "Interrupts.h"
%}
%init %{
    vexa_python::installInterruptCheck();
%}

%{
#include "ArrayBridge.h"
#include "ViewCasts.h"
%}

// The numpy bridge (ArrayBridge.h), the module's atexit hook (PythonBuffers.h) and the casts of
// a View to its concrete view, or None (ViewCasts.h).
namespace vexa_python {
std::shared_ptr<vexa::MemoryImageView> _wrap_buffer(const vexa::VectorX<uint64_t>& shape, vexa::DataType type,
                                                    PyObject* data);
void _read_region_into(std::shared_ptr<vexa::ImageView> view, const vexa::VectorX<uint64_t>& origin,
                       const vexa::VectorX<uint64_t>& size, PyObject* out);
void _write_region_from(std::shared_ptr<vexa::ImageView> view, const vexa::VectorX<uint64_t>& origin,
                        const vexa::VectorX<uint64_t>& size, PyObject* data);
void _write_region_to_file(const std::string& path, const vexa::VectorX<uint64_t>& shape, vexa::DataType type,
                           const vexa::VectorX<uint64_t>& origin, const vexa::VectorX<uint64_t>& size, PyObject* data,
                           const vexa::VectorX<uint64_t>& identity = vexa::VectorX<uint64_t>());
void _mark_interpreter_ending();
std::shared_ptr<vexa::ImageView> _as_image(std::shared_ptr<vexa::View> view);
std::shared_ptr<vexa::MultiImageView> _as_multi_image(std::shared_ptr<vexa::View> view);
} // namespace vexa_python

// The region reader of the numpy-native image layer: a capsule that holds an image view, and
// plain functions that read a box of it, given in numpy axis order, into a buffer, and turn a
// simple key into that box (or read the element it names). Keys of a few elements are read in
// well under a microsecond of binding work; SWIG's general argument conversion would cost several.
%{
#include "RegionReader.h"

namespace vexa_python {
// _read_box and _read_key, raising the errors of a read as this module's classes.
PyObject* readBox(PyObject*, PyObject* args)
{
    return readBoxCall(args, SWIGTYPE_p_vexa__Error, SWIGTYPE_p_vexa__InvalidArgument, SWIGTYPE_p_vexa__NotImplemented);
}
PyObject* readKey(PyObject*, PyObject* args)
{
    return readKeyCall(args, SWIGTYPE_p_vexa__Error, SWIGTYPE_p_vexa__InvalidArgument, SWIGTYPE_p_vexa__NotImplemented);
}
} // namespace vexa_python
%}
%native(_read_box) PyObject* vexa_python::readBox(PyObject*, PyObject*);
%native(_read_key) PyObject* vexa_python::readKey(PyObject*, PyObject*);

// A region reader over an image view, for _read_box and _read_key (RegionReader.h).
namespace vexa_python {
PyObject* _region_reader(std::shared_ptr<vexa::ImageView> view, PyObject* scratch);
}

%pythoncode "vexa_helpers.py"
