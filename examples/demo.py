"""The main job, end to end from Python: a calibrated 3-D volume made with numpy is written as
ORVEK, read back whole and as a sub-region, written as a stack of slices and read back as a
stack; every result is checked against the source array."""
import json
import os
import sys
import tempfile
import time

import numpy as np

import plexo
import vexa


class Steps:
    """Times each step and prints it."""

    def __init__(self):
        self.failed = False

    def run(self, title, action):
        start = time.perf_counter()
        result = action()
        print(f"  {title:<46} {time.perf_counter() - start:8.3f} s")
        return result

    def check(self, title, ok):
        print(f"  {'check: ' + title:<46} {'ok' if ok else 'FAILED'}")
        self.failed |= not ok


def make_volume(shape=(128, 512, 512)):
    """A uint16 volume of numpy shape (Z, Y, X): value = x + 2y + 3z, with noise bits."""
    z, y, x = np.indices(shape, dtype=np.uint32, sparse=True)
    rng = np.random.default_rng(7)
    return ((x + 2 * y + 3 * z) % 60000 + rng.integers(0, 16, shape, dtype=np.uint32)).astype(np.uint16)


def main(folder):
    steps = Steps()
    print(f"plexo {plexo.Versioning.version_string()}, plug-ins {'ready' if plexo.init() else 'MISSING'}; working in {folder}\n")

    volume = steps.run("make a 512 x 512 x 128 uint16 volume", make_volume)
    image = vexa.image_from_numpy(volume)  # numpy axes reversed: shape (512, 512, 128)
    calibration = vexa.SpatialCalibrationProperty()
    calibration.setSpacing((0.65, 0.65, 2.0))
    calibration.setOrigin((12.5, -3.0, 0.0))
    calibration.setUnit("µm")
    info = vexa.ImageInfoProperty(vexa.ImageType.VOLUME, vexa.ImageInterpretation.GRAYSCALE, False, 16,
                                  (0.0, 65535.0))
    image.setProperties(vexa.ImageProperties(calibration, info))
    metadata = {"acquisition": {"microscope": "confocal", "objective": "63x oil", "wavelengths_nm": [488.0, 561.0]},
                "sample": {"id": 1042, "stain": "DAPI"}}
    image.setMetadata(vexa.metadata_from_dict(metadata))

    path = os.path.join(folder, "volume.orvek")
    steps.run("write it as ORVEK", lambda: plexo.write_view(image, path))
    back = steps.run("open it", lambda: plexo.read_image(path))
    whole = steps.run("read it whole into numpy", lambda: vexa.image_to_numpy(back))
    steps.check("whole volume identical", whole.dtype == volume.dtype and np.array_equal(whole, volume))
    origin, size = (100, 200, 30), (64, 48, 16)  # x, y, z
    part = steps.run("read a 64 x 48 x 16 sub-region", lambda: vexa.image_to_numpy(back, origin=origin, size=size))
    steps.check("sub-region identical", np.array_equal(part, volume[30:46, 200:248, 100:164]))
    read_calibration = back.properties().calibration()
    steps.check("calibration and metadata kept",
                read_calibration.spacing() == (0.65, 0.65, 2.0) and read_calibration.unit() == "µm"
                and vexa.metadata_to_dict(back.metadata()) == metadata)

    slices = os.path.join(folder, "slices")
    os.makedirs(slices, exist_ok=True)
    pattern = os.path.join(slices, "slice_%04d.orvek")
    steps.run("write it as 128 slices", lambda: plexo.StackWriter.write_from_pattern(image, pattern))
    stack = steps.run("read the slice stack", lambda: plexo.StackReader.read_image_from_pattern(pattern))
    steps.check("stack identical", np.array_equal(vexa.image_to_numpy(stack), volume))
    lazy = steps.run("open the stack lazily", lambda: plexo.StackReader.open_image_from_pattern(pattern))
    lazy_part = steps.run("read a region across 16 slices", lambda: vexa.image_to_numpy(lazy, origin=origin, size=size))
    steps.check("stack region identical", np.array_equal(lazy_part, volume[30:46, 200:248, 100:164]))

    with open(path, encoding="utf-8") as header:
        text = header.read()
    print(f"\nHeader {path}:\n{text}\n")
    json.loads(text)
    print("Files made:")
    for name in sorted(os.listdir(folder)):
        full = os.path.join(folder, name)
        if os.path.isfile(full):
            print(f"  {name:<24} {os.path.getsize(full):>12,} bytes")
    count = len(os.listdir(slices))
    print(f"  slices/ ({count} files, {sum(os.path.getsize(os.path.join(slices, f)) for f in os.listdir(slices)):,} bytes)")
    print("\nAll checks passed." if not steps.failed else "\nSOME CHECKS FAILED.")
    return 1 if steps.failed else 0


if __name__ == "__main__":
    if len(sys.argv) > 1:
        os.makedirs(sys.argv[1], exist_ok=True)
        sys.exit(main(sys.argv[1]))
    with tempfile.TemporaryDirectory(prefix="orvek-demo-") as folder:
        sys.exit(main(folder))
