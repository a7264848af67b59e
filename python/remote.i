// The module plexo.remote: objects on web servers and in S3 buckets by URI, fetched by the
// framework's remote storage with its settings and credential store, for tools that look at
// an image's objects without opening the image (the command line's info and verify). The
// accesses it returns are the data model's classes, shared through SWIG's type registry.
%module(docstring="Remote images and objects: the storage of http://, https:// and s3:// URIs, headers read by their plug-in, staged S3 writes and the steps of a multipart upload.") remote

%{
#include <plexo/Framework.h>
#include <plexo/Schemes.h>
#include <plexo/HttpStorage.h>
#include <vexa/vexa.h>
#include "PythonSupport.h"
#include "ValueConversions.h"

#include <cstring>
#include <memory>
#include <string>
%}

%include <std_string.i>
%import "vexa.i"

%pythonbegin %{
import vexa  # registers the data-model classes that results of this module use
%}

// Every call may wait on the network: it runs without the interpreter lock (the arguments are
// converted before and the result after), and its errors are translated once the lock is held
// again, vexa::InvalidArgument and vexa::Error as the data model's classes.
%exception {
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
        vexa_python::raiseCaught(failure_, SWIGTYPE_p_vexa__Error, SWIGTYPE_p_vexa__InvalidArgument, nullptr);
        SWIG_fail;
    }
}

// A receiver that converts to NULL (None) is refused instead of being dereferenced.
%define PLEXO_REMOTE_RECEIVER(TYPE)
%typemap(check) TYPE *self, TYPE const *self %{
    if (!$1 && std::strncmp("$symname", "delete_", 7) != 0)
        %argument_nullref("$1_type", $symname, $argnum);
%}
%enddef
PLEXO_REMOTE_RECEIVER(plexo::HttpStorage)
PLEXO_REMOTE_RECEIVER(plexo::HeaderImage)
// The error classes the translation above raises.
%types(vexa::Error*, vexa::InvalidArgument*);

%shared_ptr(plexo::HttpStorage)
%warnfilter(401) plexo::HttpStorage;
%nodefaultctor plexo::HttpStorage; // made by remote_storage(), with the settings of the environment
%rename(remote_storage) plexo::remoteStorage;
%rename(is_http_uri) plexo::isHttpUri;
%rename(is_s3_uri) plexo::isS3Uri;
%rename(shown_url) plexo::shownUrl;

%inline %{
namespace plexo {
// The storage that reads http://, https:// and s3:// objects, set up from the environment
// (PLEXO_HTTP_*, AWS_*) as the image readers' is without options.
std::shared_ptr<plexo::HttpStorage> remoteStorage()
{
    return std::make_shared<plexo::HttpStorage>(plexo::HttpSettings::from(plexo::OptionMap()));
}
} // namespace plexo
%}

namespace plexo {

// Read-only: openStream and openRandomAccess refuse WRITE. Names beneath a folder may not
// climb out of it (urlBeneath gives the URL such a name opens, or raises). openStream's objects
// are read whole (headers), from any server; openRandomAccess and openStreamBeneath refuse, on
// opening, an object whose server does not answer range requests.
class HttpStorage : public vexa::DataStorage
{
public:
    std::shared_ptr<vexa::StreamAccess> openStream(const std::string& url, vexa::StreamAccessCapabilitySet capabilities);
    std::shared_ptr<vexa::RandomAccess> openRandomAccess(const std::string& url,
                                                         vexa::RandomAccessCapabilitySet capabilities);
    bool exists(const std::string& url) const;
    std::string toString() const;
    std::shared_ptr<vexa::StreamAccess> openStreamBeneath(const std::string& folder, const std::string& name,
                                                          vexa::StreamAccessCapabilitySet capabilities);
    std::string urlBeneath(const std::string& folder, const std::string& name) const;
    std::string requestUrl(const std::string& uri) const;
};

bool isHttpUri(const std::string& uri);
bool isS3Uri(const std::string& uri);
std::string shownUrl(const std::string& url);

} // namespace plexo

// The images a header describes and the data files they need, with their calibration and
// metadata, read from the header alone by its format's plug-in: what info and verify show and
// check, also when data files are broken.
%typemap(out) std::vector<plexo::HeaderImage> {
    const std::vector<plexo::HeaderImage>& images = $1;
    $result = PyList_New(static_cast<Py_ssize_t>(images.size()));
    for (size_t i = 0; $result && i < images.size(); ++i)
        PyList_SetItem($result, static_cast<Py_ssize_t>(i),
                       SWIG_NewPointerObj(new plexo::HeaderImage(images[i]), $descriptor(plexo::HeaderImage *),
                                          SWIG_POINTER_OWN));
}
%rename(HeaderImage) plexo::HeaderImage;
%rename(HeaderDescription) plexo::HeaderDescription;
%nodefaultctor plexo::HeaderImage;
%nodefaultctor plexo::HeaderDescription;
PLEXO_REMOTE_RECEIVER(plexo::HeaderDescription)
%immutable;
namespace plexo {
struct HeaderImage
{
    std::string label;       // "" for a single image, "frame 3" for a frame of a multi-image
    bool hasData;            // whether the header names a data file
    std::string dataName;    // as the header names it, relative to its folder
    uint64_t dataBytes;      // the bytes the data file needs
    std::string unreadable;  // why the properties or metadata could not be read ("" when they could)
};
struct HeaderDescription
{
    bool multiImage;
    std::string unreadable;  // why a multi-image's own metadata could not be read
};
}
%mutable;
%extend plexo::HeaderImage {
    // The shape in file order, and the data type (copies).
    vexa::VectorXu64 file_shape() const { return $self->shape; }
    vexa::DataType data_type() const { return $self->dataType; }
    // The calibration and image information, and the metadata tree (None where there are none).
    std::shared_ptr<vexa::ImageProperties> properties() const { return $self->properties; }
    std::shared_ptr<vexa::MetadataNode> metadata() const { return $self->metadata; }
}
%extend plexo::HeaderDescription {
    // The image, or the frames of a multi-image in order (a list of HeaderImage).
    std::vector<plexo::HeaderImage> images() const { return $self->images; }
    // A multi-image's own metadata tree (None when it has none, and for a single image).
    std::shared_ptr<vexa::MetadataNode> metadata() const { return $self->metadata; }
}
// The names of a list of texts (the data files a write will make).
%typemap(out) std::vector<std::string> {
    const std::vector<std::string>& texts = $1;
    $result = PyList_New(static_cast<Py_ssize_t>(texts.size()));
    for (size_t i = 0; $result && i < texts.size(); ++i)
        PyList_SetItem($result, static_cast<Py_ssize_t>(i),
                       PyUnicode_DecodeFSDefaultAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size())));
}
// The data files that writing `view` with its header at `path` makes, as the header will name
// them (relative to its folder): the format's plug-in says, before anything is written.
%rename(planned_data_names) plexo::plannedDataNames;
namespace plexo {
std::vector<std::string> plannedDataNames(std::shared_ptr<vexa::View> view, const std::string& headerPath,
                                          const std::string& format = std::string());
}
// What the scheme registry says of `text`: "" for no URI of a registered scheme (a path, a file:
// URI), "read-only" for a URI of a scheme that is only read (http, https), "writable" for one
// that is written too (s3).
%rename(storage_kind) plexo::storageKind;
%inline %{
namespace plexo {
std::string storageKind(const std::string& text)
{
    const std::string scheme = plexo::registeredSchemeOf(text);
    if (scheme.empty())
        return std::string();
    return plexo::schemeStorage(scheme)->readOnlyReason().empty() ? "writable" : "read-only";
}
} // namespace plexo
%}
%rename(describe_header) plexo::describeHeaderAt;
%inline %{
namespace plexo {
// `location`: a path, a file: URI or a URI of a registered scheme; `format` "" for the one its
// extension names.
plexo::HeaderDescription describeHeaderAt(const std::string& location, const std::string& format = std::string())
{
    return plexo::describeHeader(location, format, plexo::GeneralOptions());
}
} // namespace plexo
%}

// A staged output for an image whose header goes to `uri` (an s3:// URI): filled like a
// vexa.FileReplacement (mainStream, temporary, bind, stagedPath), then committed, which uploads it.
%rename(stage) plexo::stageOutput;
%inline %{
namespace plexo {
std::shared_ptr<vexa::StagedOutput> stageOutput(const std::string& uri, const std::string& format)
{
    const std::string scheme = plexo::registeredSchemeOf(uri);
    if (scheme.empty())
        throw vexa::InvalidArgument("'" + plexo::shownUrl(uri) + "' is not a URI of a remote storage");
    const auto storage = plexo::schemeStorage(scheme);
    auto output = storage->stage(uri, format, plexo::GeneralOptions());
    if (!output)
        throw vexa::Error("cannot write to '" + storage->shown(uri) + "': " + storage->readOnlyReason());
    return output;
}
} // namespace plexo
%}

// Multipart uploads whose parts several processes send (write_dask's workers): see
// plexo/HttpStorage.h. A part is any C-contiguous buffer (a numpy array, bytes); the ETags a
// list of str.
%typemap(in) (const void* data, size_t size) (Py_buffer buffer_) {
    if (PyObject_GetBuffer($input, &buffer_, PyBUF_C_CONTIGUOUS) != 0)
        SWIG_fail;
    $1 = buffer_.buf;
    $2 = static_cast<size_t>(buffer_.len);
}
%typemap(freearg) (const void* data, size_t size) {
    if ($1)
        PyBuffer_Release(&buffer_$argnum);
}
%typemap(in) const std::vector<std::string>& (std::vector<std::string> texts_) {
    const Py_ssize_t count_ = PySequence_Size($input);
    if (count_ < 0)
        SWIG_fail;
    for (Py_ssize_t i = 0; i < count_; ++i)
    {
        PyObject* item_ = PySequence_GetItem($input, i);
        Py_ssize_t size_ = 0;
        const char* text_ = item_ ? PyUnicode_AsUTF8AndSize(item_, &size_) : nullptr;
        if (text_)
            texts_.emplace_back(text_, static_cast<size_t>(size_));
        Py_XDECREF(item_);
        if (!text_)
            SWIG_fail;
    }
    $1 = &texts_;
}
%rename(start_s3_upload) plexo::startS3Upload;
%rename(send_s3_part) plexo::sendS3Part;
%rename(complete_s3_upload) plexo::completeS3Upload;
%rename(abort_s3_upload) plexo::abortS3Upload;
namespace plexo {
std::string startS3Upload(const std::string& objectUri);
std::string sendS3Part(const std::string& objectUri, const std::string& uploadId, uint64_t number, const void* data,
                       size_t size);
void completeS3Upload(const std::string& objectUri, const std::string& uploadId, const std::vector<std::string>& etags);
void abortS3Upload(const std::string& objectUri, const std::string& uploadId);
}

%pythoncode %{
def is_remote_uri(value):
    """Whether `value` is the text of an http://, https:// or s3:// URI."""
    return isinstance(value, str) and (is_http_uri(value) or is_s3_uri(value))


# What help() and the reference show for the names SWIG makes (its wrappers carry none).
_DOCS = {
    "HttpStorage": "The vexa.DataStorage of http://, https:// and s3:// objects: exists(url) with a HEAD "
                   "request, openRandomAccess(url, READ) by range requests, urlBeneath(folder, name).",
    "remote_storage": "The HttpStorage set up from the environment (PLEXO_HTTP_*, AWS_*), as the image "
                      "readers' is.\n\n    >>> plexo.remote.remote_storage().exists(url)  # doctest: +SKIP",
    "is_http_uri": "Whether `value` is the text of an http:// or https:// URI.",
    "is_s3_uri": "Whether `value` is the text of an s3://bucket/key URI.",
    "shown_url": "A URL as messages show it: without user information or query (no secret in it).",
    "HeaderImage": "One image (or frame) a header describes: shape, data type, data name and size.",
    "HeaderDescription": "What a header describes: its images (HeaderImage), whether it is a multi-image, "
                         "its metadata.",
    "planned_data_names": "The names of the data files a write of `view` under the header name `name` in "
                          "`format` makes, as the plug-in gives them.",
    "storage_kind": "\"writable\" for an s3:// URI, \"read-only\" for http(s)://, None for a local path.",
    "describe_header": "The HeaderDescription of the header at a path or URI, read by its format's plug-in.",
    "stage": "The staged output (a vexa.StagedOutput) of an image written at an s3:// URI: filled, then "
             "committed as one (data first, header last) or discarded.",
    "start_s3_upload": "Starts a multipart upload of an S3 object; its upload id.",
    "send_s3_part": "Sends part `number` (from 1) of an upload from a buffer, without the interpreter lock; "
                    "its ETag.",
    "complete_s3_upload": "Completes an upload from the ETags of its parts, in order.",
    "abort_s3_upload": "Aborts an upload (what was sent is dropped).",
}
for _name, _text in _DOCS.items():
    _target = globals().get(_name)
    if _target is not None and not (_target.__doc__ or "").strip():
        try:
            _target.__doc__ = _text
        except (AttributeError, TypeError):
            pass
del _name, _text, _target
%}
