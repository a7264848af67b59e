"""Option containers: typed entries written from Python values and read back."""
import enum

import pytest

import _plexo
import plexo
import vexa


class Flavour(enum.IntEnum):
    SWEET = 3


class Ratio(float):
    pass


@pytest.fixture(params=["OptionMap", "GeneralOptions"])
def container(request):
    return getattr(plexo, request.param)()


ROUND_TRIPS = [
    # (value stored, value read, data type id, count)
    (True, True, 65800, 1),
    (False, False, 65800, 1),
    ("text", "text", 262408, 1),
    ("h\u00e9llo \u2603", "h\u00e9llo \u2603", 262408, 1),
    (7, 7, 131392, 1),
    (-2 ** 63, -2 ** 63, 131392, 1),
    ([7], 7, 131392, 1),
    ([1, 2, 3], [1, 2, 3], 131392, 3),
    ([True, False], [1, 0], 131392, 2),
    (b"AB", [65, 66], 131392, 2),
    (Flavour.SWEET, 3, 131392, 1),
    (2.5, 2.5, 196928, 1),
    (Ratio(0.25), 0.25, 196928, 1),
    ((1.5, 2.5), [1.5, 2.5], 196928, 2),
    ([], [], 131392, 0),
]


@pytest.mark.parametrize("stored,expected,type_id,count", ROUND_TRIPS, ids=[repr(r[0]) for r in ROUND_TRIPS])
def test_values_round_trip_with_their_python_type(container, stored, expected, type_id, count):
    container.set_at("key", stored)
    value = container.at("key")
    assert value == expected and type(value) is type(expected)
    if isinstance(expected, list):
        assert all(type(v) is type(e) for v, e in zip(value, expected))
    assert container.dtype("key").id() == type_id
    assert container.count("key") == count
    assert container.has("key") and container.size() == 1 and not container.empty()


REFUSED = [
    (None, vexa.InvalidArgument, "Invalid value type"),
    ({}, vexa.InvalidArgument, "Invalid value type"),
    (object(), vexa.InvalidArgument, "Invalid value type"),
    ([1, 2.5], vexa.InvalidArgument, "Invalid list item type"),
    ([1.5, 2], vexa.InvalidArgument, "Invalid list item type"),
    (["x"], vexa.InvalidArgument, "Invalid list item type"),
    ([None], vexa.InvalidArgument, "Invalid list item type"),
    (2 ** 63, OverflowError, None),
    ([1, 2 ** 64], OverflowError, None),
    ("\udc80", UnicodeEncodeError, None),
]


@pytest.mark.parametrize("value,error,message", REFUSED, ids=[repr(r[0]) for r in REFUSED])
def test_refused_values_store_nothing(container, value, error, message):
    container.set_at("kept", 1)
    with pytest.raises(error) as caught:
        container.set_at("key", value)
    assert type(caught.value) is error
    if message:
        assert str(caught.value) == message
    assert not container.has("key")
    assert container.at("kept") == 1 and container.size() == 1


def test_missing_key(container):
    with pytest.raises(vexa.InvalidArgument, match="^Key not found$"):
        container.at("missing")


def test_remove_and_to_string(container):
    container.set_at("b", "x")
    container.set_at("a", [1, 2])
    assert container.to_string() == '{a: [1, 2], b: "x"}'
    container.remove("a")
    assert not container.has("a") and container.size() == 1


def test_general_options_are_accepted_as_option_maps_but_not_the_reverse():
    general = plexo.GeneralOptions()
    general.set_at("n", 1)
    assert _plexo.OptionMap_size(general) == 1
    assert _plexo.OptionMap_at(general, "n") == 1
    copy = plexo.OptionMap(general)
    assert type(copy) is plexo.OptionMap and copy.at("n") == 1
    copy.set_at("n", 2)
    assert general.at("n") == 1
    with pytest.raises(TypeError, match="new_GeneralOptions"):
        plexo.GeneralOptions(plexo.OptionMap())
    with pytest.raises(TypeError, match=r"argument 1 of type 'plexo::GeneralOptions \*'"):
        _plexo.GeneralOptions_at(plexo.OptionMap(), "n")


def test_copies_are_independent(container):
    container.set_at("k", 1.0)
    copy = type(container)(container)
    copy.set_at("k", 2.0)
    assert container.at("k") == 1.0 and copy.at("k") == 2.0


def test_select_result_outlives_its_source():
    general = plexo.GeneralOptions()
    general.set_at("level", 1)
    general.set_at("ORVEK:level", 5)
    general.set_at("other:level", 9)
    selected = general.select("ORVEK", "OrvekPlugin")
    del general
    assert type(selected) is plexo.OptionMap and selected.thisown
    assert selected.at("level") == 5


def test_mapping_conveniences():
    options = plexo.options(a=1, b="x")
    assert isinstance(options, plexo.GeneralOptions)
    assert options["a"] == 1 and "b" in options and len(options) == 2
    options["c"] = [1.0, 2.0]
    del options["a"]
    assert options["c"] == [1.0, 2.0] and "a" not in options
    assert str(options) == options.to_string()
