
# The framework's version, as the distribution's metadata gives it too.
__version__ = _plexo.cvar.PLEXO_VERSION_STRING

# ---------------------------------------------------------------------------------------
# Pythonic conveniences over the generated classes.

def _install_mapping_protocol(cls):
    cls.__getitem__ = lambda self, key: self.at(key)
    cls.__setitem__ = lambda self, key, value: self.set_at(key, value)
    cls.__delitem__ = lambda self, key: self.remove(key)
    cls.__contains__ = lambda self, key: isinstance(key, str) and self.has(key)
    cls.__len__ = lambda self: self.size()
    cls.__str__ = lambda self: self.to_string()
    cls.__repr__ = lambda self: f"<plexo.{type(self).__name__} {self.to_string()}>"


_install_mapping_protocol(OptionMap)
_install_mapping_protocol(GeneralOptions)


def options(**entries):
    """GeneralOptions holding the given entries, typed by their Python values."""
    result = GeneralOptions()
    for key, value in entries.items():
        result.set_at(key, value)
    return result


# ---------------------------------------------------------------------------------------
# The framework's functions with real signatures: paths as str, bytes or os.PathLike, a
# missing file as MissingFileError (both vexa.Error and FileNotFoundError), and the other errors
# of the operating system on that path as the FileSystemError of their errno. The numpy layer
# (plexo._image) is built on these functions; both take locations and errors from plexo._paths.
import functools as _functools  # noqa: E402
import inspect as _inspect  # noqa: E402
import os as _os  # noqa: E402

from ._paths import MissingFileError as _MissingFileError, location as _location  # noqa: E402
from ._paths import path_text as _path_text, system_error as _system_error  # noqa: E402
from .remote import is_remote_uri as _remote_uri  # noqa: E402


def _forwarding(generated, path_positions=(), reads=False, remote=None):
    """Gives the generated overloads `generated` the signature and text of the stub it
    decorates: arguments left at None are not passed (the overloads without them serve), path-like ones at `path_positions`
    become str, and (for `reads`) a path that does not exist turns the error into a
    MissingFileError. With `remote` (the URI function taking the same arguments), a path
    that is an http://, https:// or s3:// URI goes to it."""
    def decorate(stub):
        signature = _inspect.signature(stub)
        names = list(signature.parameters)

        @_functools.wraps(stub)
        def wrapper(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            values = [bound.arguments.get(name) for name in names]
            for at in path_positions:
                values[at] = _path_text(values[at])
            to_remote = remote is not None and path_positions and _remote_uri(values[path_positions[0]])
            values = [value for value in values if value is not None]
            if to_remote:
                return remote(*values)
            try:
                return generated(*values)
            except vexa.Error as error:
                path = values[path_positions[0]] if reads and path_positions else None
                if isinstance(path, str) and not _location(path)[1] and not _os.path.exists(path):
                    raise _MissingFileError(path, str(error)) from error
                target = values[path_positions[0]] if path_positions else None
                mapped = _system_error(error, target) if isinstance(target, str) else None
                if mapped is not None:
                    raise mapped from error
                raise
        return wrapper
    return decorate


@_forwarding(open_view, (0,), reads=True, remote=open_view_from_uri)
def open_view(source, format=None, options=None):
    """Opens an image or multi-image view.

    `source` is a path (str, bytes, os.PathLike), a vexa.Uri, an http://, https:// or s3://
    URI, or a stream or random access
    (then `format` is needed); `format` names the format when the extension does not;
    `options` is a GeneralOptions. A missing file raises MissingFileError.
    """


@_forwarding(read_image, (0,), reads=True, remote=read_image_from_uri)
def read_image(path, options=None):
    """Opens the image at `path` (str, bytes or os.PathLike; or an http://, https:// or s3://
    URI); pixels are read by region on demand."""


@_forwarding(write_view, (1,), remote=write_view_to_uri)
def write_view(view, target, format=None, options=None):
    """Writes `view` to `target`: a path (str, bytes, os.PathLike; the files are replaced as
    one), an s3:// URI, a stream or a data access (then `format` is needed)."""


@_forwarding(open_writer, (1,))
def open_writer(view, target, format=None, options=None):
    """A writer of `view` to `target` (as for write_view) that you drive yourself: writeInit,
    writeData, writeFinish. With a data access, the fourth argument may be a storage name."""


@_forwarding(open_view_from_uri)
def open_view_from_uri(uri, format=None, options=None):
    """Opens the view at a URI text ("file:///data/scan.orvek")."""


@_forwarding(read_image_from_uri)
def read_image_from_uri(uri, options=None):
    """Opens the image at a URI text ("file:///data/scan.orvek")."""


@_forwarding(write_view_to_uri)
def write_view_to_uri(view, uri, format=None, options=None):
    """Writes `view` to a URI text ("file:///data/scan.orvek")."""


# What help() and the reference show for the names SWIG makes (its wrappers carry none).
_DOCS = {
    "format_from_extension": """The format name ("ORVEK", ...) of a file extension without its dot ("orvek").

    Raises vexa.Error when no loaded plug-in writes or reads that extension.

    >>> plexo.format_from_extension("orvek")  # doctest: +SKIP
    'ORVEK'
    """,
    "add_credentials": """Keys for a host or S3 endpoint, kept by this process for the requests to it
    (from the environment and the AWS profile files otherwise); never logged or shown.

    >>> plexo.add_credentials("s3://lab-images", "AKIA...", "secret")  # doctest: +SKIP
    """,
    "init": """Loads the format plug-ins (PLEXO_PLUGIN_PATH, then the installed plug-in folder) once;
    True when at least one could be loaded. Every reading and writing function calls it.

    >>> plexo.init()  # doctest: +SKIP
    True
    """,
    "OptionMap": """Named options of typed values (bool, str, int, float, lists of int or float),
    behaving like a dict; the base of GeneralOptions.""",
    "GeneralOptions": """The options a reader or writer takes, a dict of typed entries.

    >>> plexo.write_view(view, "scan.orvek", plexo.options(durable=True))  # doctest: +SKIP
    """,
    "StackReader": """Assembles N-D images of one shape and type, one file each, into an (N+1)-D image:
    from a printf counter or wildcard pattern, a list file, file: URIs (open_...: lazily, read_...:
    into memory).

    >>> plexo.StackReader.open_image_from_pattern("slices/slice_%04d.orvek")  # doctest: +SKIP
    """,
    "StackWriter": """Writes each slice of an image (along its last dimension), or each frame of a
    multi-image, to its own file named by a printf counter pattern.

    >>> plexo.StackWriter.write_from_pattern(image, "slices/slice_%04d.orvek")  # doctest: +SKIP
    """,
    "Logger": """The library's log: Logger.init(vexa.LogLevel.INFO) routes it (and the plug-ins') to
    Python's logging, at that level.""",
    "VersionInfo": """A version as major, minor and patch numbers, with its text.""",
    "Versioning": """The library's version (version(), version_string(), sha()) and the check that a
    plug-in was built against an interface this library takes.""",
}
for _name, _text in _DOCS.items():
    _target = globals().get(_name)
    if _target is not None and not (_target.__doc__ or "").strip():
        try:
            _target.__doc__ = _text
        except (AttributeError, TypeError):  # a type whose __doc__ is fixed
            pass
del _name, _text, _target
