"""One small ORVEK image, written locally with plexo.imwrite, read from every storage a user can
open it on: a local path, an http:// URL (nginx, the `web` fixture) and an s3:// URI (SeaweedFS, the
`s3` fixture). Each must give the source's pixels and refuse the same damage. A new storage adds
one place to PLACES."""
import numpy as np
import pytest

import plexo
import vexa

pytestmark = pytest.mark.usefixtures("orvek")

PIXELS = (np.arange(4 * 6 * 10, dtype=np.int64).reshape(4, 6, 10) * 2654435761 % 65521).astype(np.uint16)

REGIONS = {
    "first plane": (0,),
    "last plane": (-1,),
    "inner block": (slice(1, 3), slice(2, 5), slice(3, 9)),
    "strided": (slice(None, None, 2), slice(1, None, 2), slice(None, None, 3)),
    "one column": (Ellipsis, 4),
    "one element": (3, 5, 9),
}


class _Place:
    """A folder of one storage: put(name, data) places a file there, location(name) is what
    plexo.open takes for it."""

    def __init__(self, put, location):
        self.put, self.location = put, location


def _folder(root, location):
    def put(name, data):
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return _Place(put, location)


def _local(request, tmp_path):
    root = tmp_path / "local"
    return _folder(root, lambda name: str(root / name))


def _http(request, tmp_path):
    web = request.getfixturevalue("web")
    return _folder(web.root / tmp_path.name, lambda name: f"{web.plain}/{tmp_path.name}/{name}")


def _s3(request, tmp_path):
    client, _ = request.getfixturevalue("s3")
    prefix = f"{tmp_path.name}/"
    return _Place(lambda name, data: client.put_object(Bucket="images", Key=prefix + name, Body=data),
                  lambda name: f"s3://images/{prefix}{name}")


PLACES = {"local": _local, "http": _http, "s3": _s3}


@pytest.fixture(params=list(PLACES.values()), ids=list(PLACES))
def place(request, tmp_path):
    return request.param(request, tmp_path)


@pytest.fixture
def files(tmp_path):
    """The files of the source image, by name: the header scan.orvek and its data file scan.bin."""
    folder = tmp_path / "source"
    folder.mkdir()
    plexo.imwrite(folder / "scan.orvek", PIXELS)
    written = {path.name: path.read_bytes() for path in folder.iterdir()}
    assert sorted(written) == ["scan.bin", "scan.orvek"]
    return written


def _put_all(place, files):
    for name, data in files.items():
        place.put(name, data)


def test_the_whole_image_equals_the_source(place, files):
    _put_all(place, files)
    pixels = plexo.imread(place.location("scan.orvek"))
    assert pixels.dtype == PIXELS.dtype and np.array_equal(pixels, PIXELS)


@pytest.mark.parametrize("key", list(REGIONS.values()), ids=list(REGIONS))
def test_regions_equal_the_source_s(place, files, key):
    _put_all(place, files)
    with plexo.open(place.location("scan.orvek")) as image:
        assert image.shape == PIXELS.shape
        assert np.array_equal(image[key], PIXELS[key])


def test_a_missing_data_file_is_an_error_naming_it(place, files):
    place.put("scan.orvek", files["scan.orvek"])
    with pytest.raises(vexa.Error, match=r"scan\.bin"):
        plexo.open(place.location("scan.orvek"))


def test_a_header_naming_a_data_file_outside_its_folder_is_refused(place, files):
    # The data file is where the name leads, so only the refusal keeps it from being read.
    escaping = files["scan.orvek"].replace(b'"scan.bin"', b'"../scan.bin"')
    assert escaping != files["scan.orvek"]
    place.put("scan.bin", files["scan.bin"])
    place.put("inner/scan.orvek", escaping)
    with pytest.raises(vexa.Error, match=r'"\.\./scan\.bin" lies outside the header'):
        plexo.open(place.location("inner/scan.orvek"))
