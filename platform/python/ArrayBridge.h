// The numpy bridge of image views: images over the memory of C-contiguous Python buffers
// (_wrap_buffer), and regions read or written straight between a view, or a dense image in a
// file, and a buffer without the interpreter lock (_read_region_into, _write_region_from,
// _write_region_to_file). Included from the interface's header blocks, after the SWIG runtime
// (which has included Python.h).
#pragma once

#include "PythonBuffers.h"
#include "PythonSupport.h"

#include <vexa/DataAccess.h>
#include <vexa/DataType.h>
#include <vexa/Error.h>
#include <vexa/Geometry.h>
#include <vexa/RegionCopier.h>
#include <vexa/View.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vexa_python {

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

// An image over the memory of a C-contiguous Python buffer, kept alive by the view.
// Read-only buffers give a read-only view.
inline std::shared_ptr<vexa::MemoryImageView> _wrap_buffer(const vexa::VectorX<uint64_t>& shape, vexa::DataType type,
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
inline void _read_region_into(std::shared_ptr<vexa::ImageView> view, const vexa::VectorX<uint64_t>& origin,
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
inline void _write_region_from(std::shared_ptr<vexa::ImageView> view, const vexa::VectorX<uint64_t>& origin,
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
// `identity` (device, inode) names the file the writer made: another one under that name is refused.
inline void _write_region_to_file(const std::string& path, const vexa::VectorX<uint64_t>& shape, vexa::DataType type,
                                  const vexa::VectorX<uint64_t>& origin, const vexa::VectorX<uint64_t>& size, PyObject* data,
                                  const vexa::VectorX<uint64_t>& identity = vexa::VectorX<uint64_t>())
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
        const auto access = vexa::FileStorage::unconfined()->openForUpdate(path, identity.size() == 2 ? std::vector<uint64_t>{identity[0], identity[1]}
                                                                                 : std::vector<uint64_t>());
        if (access->size() < indexer.byteSize())
            throw vexa::Error("cannot write region " + region.toString() + " into '" + path + "': the file holds " +
                              std::to_string(access->size()) + " bytes, the image " + std::to_string(indexer.byteSize()));
        copier.copyTo(access, buffer.data());
    });
}

} // namespace vexa_python
