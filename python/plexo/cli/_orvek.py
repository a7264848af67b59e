"""Reading an ORVEK header on its own, without opening the data files: what info, verify and
sidecar need even when a data file is missing or broken. Headers are local files, or objects
on web servers and in S3 buckets (http://, https://, s3://) with their data objects beside them."""
import os
import re

import vexa

from plexo._paths import data_file_storage, named_file, shown, storage_kind

# remote_storage(): the storage the image readers fetch remote objects with (settings read from
# the environment now, same credentials).
from plexo.remote import describe_header, remote_storage

from ._errors import CommandError


def is_remote(text):
    """Whether `text` is a URI of a remote storage (http, https, s3), as the registry says."""
    return storage_kind(text) is not None

# The bytes read at a time for a checksum.
_BLOCK = 8 << 20


class Part:
    """One image of a header (the image itself, or one frame of a multi-image), as the plug-in
    reads it from the header alone."""

    def __init__(self, image, folder):
        self.label = image.label or None
        self.folder = folder  # a local folder, or the URL of the header's folder
        self.remote = is_remote(folder)
        # What the plug-in read from the header: the shape, type and data file, checked as the
        # reader checks them.
        self.file_shape = tuple(int(n) for n in image.file_shape())
        self.data_type = image.data_type()
        self.components = int(self.data_type.componentCount())
        self.nbytes = int(image.dataBytes)
        try:
            self.dtype, _ = vexa.numpy_dtype(self.data_type)
        except (vexa.Error, TypeError, ValueError):
            self.dtype = None
        self.data = image.dataName if image.hasData else None
        # The calibration and image information (None when the header has none) and the
        # metadata tree, as the reader gives them; `unreadable` says why the reader refuses them.
        self.properties = image.properties()
        self.metadata_node = image.metadata()
        self.unreadable = image.unreadable or None

    @property
    def shape(self):
        """The shape in numpy order (slowest first, components last when there are several)."""
        return tuple(reversed(self.file_shape)) + ((self.components,) if self.components > 1 else ())

    @property
    def data_path(self):
        """Where the data file is, as the reader opens it: a path beneath the header's folder,
        or a URL (None when the name is refused)."""
        if self.data is None:
            return None
        try:
            if not self.remote:
                return named_file(self.folder, self.data, beneath=True)
            return remote_storage().urlBeneath(self.folder, self.data)
        except vexa.Error:
            return None

    def _open_local(self):
        """The local data file opened as the reader opens it: beneath the header's folder (no
        name or link that leads out, unless allowed), a regular file only."""
        stream = data_file_storage().openStreamBeneath(self.folder, self.data, vexa.StreamAccessCapability.READ)
        return vexa.RandomAccessFactory.fromStream(stream)

    def data_size(self):
        """The bytes of the data file, None when it is missing; CommandError when it cannot
        be looked at (a refused name, a server's error, a server that does not answer the
        range requests its pixels are read with)."""
        if not self.remote:
            try:
                return self._open_local().size()
            except vexa.Error as error:
                if self.data_path is not None and not os.path.lexists(self.data_path):
                    return None
                raise CommandError(f"data file {self.data}: {error}") from error
        storage = remote_storage()
        try:
            url = storage.urlBeneath(self.folder, self.data)
        except vexa.Error as error:
            raise CommandError(f"data file {self.data}: {error}") from error
        try:
            return storage.openRandomAccess(url, vexa.RandomAccessCapability.READ).size()
        except vexa.Error as error:
            try:
                if not storage.exists(url):
                    return None
            except vexa.Error:
                pass
            raise CommandError(f"data file {self.data}: {error}") from error

    def data_blocks(self):
        """The bytes of the data file, block by block."""
        if self.remote:
            access = remote_storage().openRandomAccess(self.data_path, vexa.RandomAccessCapability.READ)
        else:
            access = self._open_local()
        size = access.size()
        for offset in range(0, size, _BLOCK):
            yield access.read(offset, min(_BLOCK, size - offset))

    @property
    def metadata(self):
        return vexa.metadata_to_dict(self.metadata_node)


class Header:
    """What an ORVEK header describes: one image, or the frames of a multi-image."""

    def __init__(self, description, folder):
        self.multi_image = bool(description.multiImage)
        self.view_type = "MultiImageView" if self.multi_image else "ImageView"
        self.metadata = vexa.metadata_to_dict(description.metadata())
        self.unreadable = description.unreadable or None
        self.parts = [Part(image, folder) for image in description.images()]


# The library's words for a header past the limit.
_PAST_LIMIT = re.compile(r"is (\d+) bytes long, more than the limit of (\d+) bytes")
# The plug-in's words for a header that is not JSON (a parse error, a NUL byte).
_NOT_JSON = re.compile(r"\[json\.exception\.parse_error|holds a NUL byte")


def read_header(path):
    """The Header of an ORVEK file (a path or URL), read by the plug-in from the header alone;
    CommandError when it cannot be read as one."""
    if is_remote(path):
        location = path
        path = shown(path, True)
        folder = path.rpartition("/")[0]
    else:
        location = os.path.abspath(path)
        folder = os.path.dirname(location)
    try:
        # The library opens the header as the reader does (a regular file or object, opened
        # without blocking, bounded by PLEXO_MAX_HEADER_BYTES) and the plug-in describes it.
        description = describe_header(location, "ORVEK")
    except vexa.Error as error:
        message = str(error)
        limit = _PAST_LIMIT.search(message)
        if limit:
            raise CommandError(f"{path}: the header has {limit[1]} bytes, more than the {limit[2]} a header may "
                               "have (PLEXO_MAX_HEADER_BYTES raises the limit)") from error
        if _NOT_JSON.search(message):
            raise CommandError(f"{path}: the header is not JSON: {message}") from error
        if message.endswith("is not a JSON object"):
            raise CommandError(f"{path}: the header is not a JSON object") from error
        # The plug-in's words for a missing member, as this command says it elsewhere.
        message = re.sub(r'The ORVEK image header has no "(\w+)" member', r"the header has no \1", message)
        raise CommandError(f"{path}: {message}") from error
    return Header(description, folder)
