"""The _plexo module: method table, shared registry, conversions, messages and exception sets."""
import numpy as np
import pytest

import _plexo
import plexo
import vexa

FUNCTIONS = """
new_OptionMap delete_OptionMap OptionMap_size OptionMap_empty OptionMap_has OptionMap_dtype OptionMap_count
OptionMap_remove OptionMap_to_string OptionMap_at OptionMap_set_at OptionMap_swigregister OptionMap_swiginit
new_GeneralOptions delete_GeneralOptions GeneralOptions_has GeneralOptions_dtype GeneralOptions_count
GeneralOptions_remove GeneralOptions_select GeneralOptions_at GeneralOptions_set_at GeneralOptions_swigregister
GeneralOptions_swiginit StackReader_open_image_from_pattern StackReader_read_image_from_pattern
StackReader_open_image_from_list_file StackReader_read_image_from_list_file StackReader_open_image_from_uri_pattern
StackReader_read_image_from_uri_pattern StackReader__open_image_from_uri_list_with_dim
StackReader__open_image_from_uri_list_without_dim StackReader__read_image_from_uri_list_with_dim
StackReader__read_image_from_uri_list_without_dim delete_StackReader StackReader_swigregister Logger_init
Logger_log_level new_Logger delete_Logger Logger_swigregister Logger_swiginit init open_view_from_uri
read_image_from_uri format_from_extension open_view read_image open_writer write_view_to_uri write_view
add_credentials StackWriter_write_from_pattern StackWriter_write_from_uri_pattern delete_StackWriter
StackWriter_swigregister VersionInfo_major_set VersionInfo_major_get VersionInfo_minor_set VersionInfo_minor_get
VersionInfo_patch_set VersionInfo_patch_get new_VersionInfo delete_VersionInfo VersionInfo_swigregister
VersionInfo_swiginit Versioning_version Versioning_version_string Versioning_sha Versioning_check_compatibility
new_Versioning delete_Versioning Versioning_swigregister Versioning_swiginit
""".split()


def test_module_exports_exactly_the_74_functions_and_cvar():
    assert len(FUNCTIONS) == 74
    exported = {name for name in dir(_plexo) if not name.startswith("__")}
    assert exported == set(FUNCTIONS) | {"cvar"}
    assert _plexo.__doc__ is None


@pytest.mark.parametrize("first", ["import vexa; import _plexo", "import _plexo; import vexa"])
def test_registry_is_shared_in_either_import_order(run_python, first):
    out = run_python(first + """
import sys, numpy as np
registries = [name for name in sys.modules if name.startswith('swig_runtime_data')]
assert len(registries) == 1 and hasattr(sys.modules[registries[0]], 'type_pointer_capsule'), registries
image = vexa.image_from_numpy(np.zeros((2, 3), np.uint8))
# An image made by vexa converts to the View that write_view expects: the failure comes from
# the framework (unknown extension), not from argument conversion.
try:
    _plexo.write_view(image, 'out.no-such-extension')
except vexa.Error as error:
    print('write', type(error).__name__)
try:
    _plexo.write_view(_plexo.new_OptionMap(), 'out.orvek')
except TypeError as error:
    print('refused', str(error).splitlines()[0])
options = _plexo.new_GeneralOptions()
_plexo.GeneralOptions_set_at(options, 'k', 1)
print('dtype', type(_plexo.GeneralOptions_dtype(options, 'k')).__module__)
""")
    assert "write Error" in out
    assert "dtype vexa" in out
    assert "refused Wrong number or type of arguments for overloaded function 'write_view'." in out


def test_results_of_vexa_types_come_back_as_vexa_classes():
    options = plexo.GeneralOptions()
    options.set_at("k", 1.5)
    data_type = options.dtype("k")
    assert isinstance(data_type, vexa.DataType)
    assert data_type.id() == 196928
    assert data_type == vexa.DataType(vexa.DataTypeId.DOUBLE)


OVERLOAD_OPTION_MAP = ("Wrong number or type of arguments for overloaded function 'new_OptionMap'.\n"
                       "  Possible C/C++ prototypes are:\n"
                       "    plexo::OptionMap::OptionMap()\n"
                       "    plexo::OptionMap::OptionMap(plexo::OptionMap const &)\n"
                       "    plexo::OptionMap::OptionMap(plexo::OptionMap &&)\n")
OVERLOAD_GENERAL_OPTIONS = ("Wrong number or type of arguments for overloaded function 'new_GeneralOptions'.\n"
                            "  Possible C/C++ prototypes are:\n"
                            "    plexo::GeneralOptions::GeneralOptions()\n"
                            "    plexo::GeneralOptions::GeneralOptions(plexo::GeneralOptions const &)\n"
                            "    plexo::GeneralOptions::GeneralOptions(plexo::GeneralOptions &&)\n")
OVERLOAD_CHECK = ("Wrong number or type of arguments for overloaded function 'Versioning_check_compatibility'.\n"
                  "  Possible C/C++ prototypes are:\n"
                  "    plexo::Versioning::checkCompatibility(plexo::VersionInfo const &)\n"
                  "    plexo::Versioning::checkCompatibility()\n")
OVERLOAD_PATTERN = ("Wrong number or type of arguments for overloaded function 'StackReader_open_image_from_pattern'.\n"
                    "  Possible C/C++ prototypes are:\n"
                    "    plexo::StackReader::openImageFromPattern(std::string const &,vexa::ImageDimension)\n"
                    "    plexo::StackReader::openImageFromPattern(std::string const &)\n")
OVERLOAD_WRITE_PATTERN = (
    "Wrong number or type of arguments for overloaded function 'StackWriter_write_from_pattern'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    plexo::StackWriter::writeFromPattern(std::shared_ptr< vexa::MultiImageView >,std::string const &)\n"
    "    plexo::StackWriter::writeFromPattern(std::shared_ptr< vexa::ImageView >,std::string const &)\n")
OVERLOAD_READ_IMAGE = ("Wrong number or type of arguments for overloaded function 'read_image'.\n"
                       "  Possible C/C++ prototypes are:\n"
                       "    plexo::readImage(std::string const &,plexo::GeneralOptions const &)\n"
                       "    plexo::readImage(std::string const &)\n")


def _map():
    return _plexo.new_OptionMap()


def _general():
    return _plexo.new_GeneralOptions()


def _version():
    return _plexo.new_VersionInfo()


def _image():
    return vexa.image_from_numpy(np.zeros((2, 2), np.uint8))


def arg(function, position, type_name):
    return f"in method '{function}', argument {position} of type '{type_name}'"


def null(function, position, type_name):
    return "invalid null reference " + arg(function, position, type_name)


MESSAGES = [
    # (function, argument factory, exception class, message)
    ("OptionMap_has", lambda: (_map(),), TypeError, "OptionMap_has expected 2 arguments, got 1"),
    ("OptionMap_has", lambda: (_map(), b"key"), TypeError, arg("OptionMap_has", 2, "std::string const &")),
    ("OptionMap_has", lambda: (_map(), "\udc80"), TypeError, arg("OptionMap_has", 2, "std::string const &")),
    ("OptionMap_has", lambda: (_map(), None), TypeError, null("OptionMap_has", 2, "std::string const &")),
    ("OptionMap_set_at", lambda: (_map(), None, 1), TypeError, null("OptionMap_set_at", 2, "std::string const &")),
    ("OptionMap_size", lambda: (1,), TypeError, arg("OptionMap_size", 1, "plexo::OptionMap const *")),
    ("OptionMap_size", lambda: (None,), TypeError, null("OptionMap_size", 1, "plexo::OptionMap const *")),
    ("OptionMap_at", lambda: (1, "k"), TypeError, arg("OptionMap_at", 1, "plexo::OptionMap *")),
    ("delete_OptionMap", lambda: (1,), TypeError, arg("delete_OptionMap", 1, "plexo::OptionMap *")),
    ("GeneralOptions_has", lambda: (_map(), "k"), TypeError,
     arg("GeneralOptions_has", 1, "plexo::GeneralOptions const *")),
    ("GeneralOptions_select", lambda: (_general(), "a", 1), TypeError,
     arg("GeneralOptions_select", 3, "std::string const &")),
    ("new_OptionMap", lambda: (1,), TypeError, OVERLOAD_OPTION_MAP),
    ("new_OptionMap", lambda: (None,), TypeError, OVERLOAD_OPTION_MAP),
    ("new_OptionMap", lambda: (_map(), _map()), TypeError,
     "new_OptionMap expected at most 1 arguments, got 2\nAdditional information:\n" + OVERLOAD_OPTION_MAP),
    ("new_GeneralOptions", lambda: (_map(),), TypeError, OVERLOAD_GENERAL_OPTIONS),
    ("VersionInfo_major_set", lambda: (_version(), 2 ** 31), OverflowError,
     arg("VersionInfo_major_set", 2, "int")),
    ("VersionInfo_minor_set", lambda: (_version(), 1.0), TypeError, arg("VersionInfo_minor_set", 2, "int")),
    ("VersionInfo_patch_set", lambda: (_version(),), TypeError, "VersionInfo_patch_set expected 2 arguments, got 1"),
    ("VersionInfo_major_get", lambda: ("x",), TypeError, arg("VersionInfo_major_get", 1, "plexo::VersionInfo *")),
    ("delete_Logger", lambda: (1,), TypeError, arg("delete_Logger", 1, "plexo::Logger *")),
    ("Logger_init", lambda: ("3",), TypeError, arg("Logger_init", 1, "vexa::LogLevel")),
    ("Logger_init", lambda: (2 ** 31,), OverflowError, arg("Logger_init", 1, "vexa::LogLevel")),
    ("Versioning_check_compatibility", lambda: (1,), TypeError, OVERLOAD_CHECK),
    ("Versioning_check_compatibility", lambda: (None,), TypeError, OVERLOAD_CHECK),
    ("Versioning_check_compatibility", lambda: (_version(), _version()), TypeError,
     "Versioning_check_compatibility expected at most 1 arguments, got 2\nAdditional information:\n" + OVERLOAD_CHECK),
    ("open_view", lambda: (None,), TypeError, null("open_view", 1, "std::string const &")),
    ("read_image", lambda: (1,), TypeError, OVERLOAD_READ_IMAGE),
    ("read_image", lambda: ("p", _map()), TypeError, OVERLOAD_READ_IMAGE),
    ("add_credentials", lambda: ("a", "b"), TypeError, "add_credentials expected 3 arguments, got 2"),
    ("format_from_extension", lambda: (b"orvek",), TypeError, arg("format_from_extension", 1, "std::string const &")),
    # (view, path, None) passes the string check and reaches writeView(view, path, format).
    ("write_view", lambda: (_image(), "p", None), TypeError, null("write_view", 3, "std::string const &")),
    ("write_view", lambda: (_image(),), TypeError,
     "Wrong number or type of arguments for overloaded function 'write_view'."),
    ("open_writer", lambda: (_image(), "a", "b", "c", "d"), TypeError,
     "open_writer expected at most 4 arguments, got 5\nAdditional information:\n"
     "Wrong number or type of arguments for overloaded function 'open_writer'."),
    ("StackReader_open_image_from_pattern", lambda: ("p", 1.5), TypeError, OVERLOAD_PATTERN),
    ("StackReader_open_image_from_pattern", lambda: ("p", 2 ** 31), TypeError, OVERLOAD_PATTERN),
    ("StackReader_open_image_from_pattern", lambda: (None, 0), TypeError,
     null("StackReader_open_image_from_pattern", 1, "std::string const &")),
    ("StackWriter_write_from_pattern", lambda: (plexo.GeneralOptions(), "p"), TypeError, OVERLOAD_WRITE_PATTERN),
    ("StackReader__open_image_from_uri_list_with_dim", lambda: ("a", 1, 0, _general()), TypeError, "not a list"),
    ("StackReader__open_image_from_uri_list_with_dim", lambda: (5, 1, 0, _general()), TypeError, "not a list"),
    ("StackReader__open_image_from_uri_list_with_dim", lambda: (["a", b"b"], 2, 0, _general()), TypeError,
     "list must contains strings"),
    ("StackReader__open_image_from_uri_list_with_dim", lambda: (["a"], -1, 0, _general()), OverflowError,
     arg("StackReader__open_image_from_uri_list_with_dim", 2, "size_t")),
    ("StackReader__open_image_from_uri_list_with_dim", lambda: (["a"], 1.0, 0, _general()), TypeError,
     arg("StackReader__open_image_from_uri_list_with_dim", 2, "size_t")),
    ("StackReader__open_image_from_uri_list_with_dim", lambda: (["a"], 1, "x", _general()), TypeError,
     arg("StackReader__open_image_from_uri_list_with_dim", 3, "vexa::ImageDimension")),
    ("StackReader__read_image_from_uri_list_with_dim", lambda: (["a"], 1, 0, None), TypeError,
     null("StackReader__read_image_from_uri_list_with_dim", 4, "plexo::GeneralOptions const &")),
    ("StackReader__read_image_from_uri_list_without_dim", lambda: (["a"], 1), TypeError,
     "StackReader__read_image_from_uri_list_without_dim expected 3 arguments, got 2"),
    ("StackReader__open_image_from_uri_list_without_dim", lambda: (["a"], 2, _general()), ValueError,
     "count 2 is larger than the 1 URIs given"),
    ("StackReader__open_image_from_uri_list_without_dim", lambda: (["\udc80"], 1, _general()), UnicodeEncodeError,
     None),
    ("OptionMap_swiginit", lambda: (plexo.OptionMap(), 1), TypeError, "Attempt to append a non SwigPyObject"),
]


@pytest.mark.parametrize("function,make_args,error,message", MESSAGES,
                         ids=[f"{m[0]}-{i}" for i, m in enumerate(MESSAGES)])
def test_argument_errors(function, make_args, error, message):
    with pytest.raises(error) as caught:
        getattr(_plexo, function)(*make_args())
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value).startswith(message)
        if not message.endswith("."):
            assert str(caught.value) == message


# Framework errors by exception set: A keeps vexa.InvalidArgument, B turns it into vexa.Error.
FRAMEWORK_ERRORS = [
    ("add_credentials", ("", "user", "secret"), vexa.Error),                 # B: invalid argument arrives as Error
    ("write_view", (None, "out.orvek"), vexa.Error),                         # B
    ("open_view", (None, "ORVEK"), vexa.Error),                              # B: empty data access
    ("format_from_extension", ("no-such-extension",), vexa.Error),           # B
    ("write_view_to_uri", (None, "file:///tmp/x.orvek"), vexa.InvalidArgument),  # A
    ("StackWriter_write_from_pattern", (None, "slice_%d.orvek"), vexa.InvalidArgument),  # A
    ("open_view_from_uri", ("s3://bucket/x.orvek",), vexa.Error),          # A: unsupported scheme
    ("OptionMap_at", (plexo.OptionMap(), "missing"), vexa.InvalidArgument),  # A
]


@pytest.mark.parametrize("function,args,error", FRAMEWORK_ERRORS, ids=[e[0] for e in FRAMEWORK_ERRORS])
def test_framework_errors_arrive_as_the_class_of_the_set(function, args, error):
    with pytest.raises(vexa.Error) as caught:
        getattr(_plexo, function)(*args)
    assert type(caught.value) is error
    assert str(caught.value) == caught.value.message()
    assert str(caught.value)


def test_delete_destroys_once_and_accepts_none():
    options = plexo.GeneralOptions()
    assert options.thisown
    assert _plexo.delete_GeneralOptions(options) is None
    assert not options.thisown  # the wrapper no longer frees it
    assert _plexo.delete_GeneralOptions(None) is None


def test_options_show_their_entries():
    assert repr(plexo.options(durable=True, name="x")) == '<plexo.GeneralOptions {durable: true, name: "x"}>'
    assert repr(plexo.GeneralOptions()) == "<plexo.GeneralOptions {}>"


def test_an_opened_view_shows_what_it_holds(tmp_path):
    plexo.imwrite(tmp_path / "v.orvek", np.zeros((2, 3, 4), np.float32))
    assert repr(plexo.open_view(tmp_path / "v.orvek")) == "<vexa.View shape=(4, 3, 2) dataType=FLOAT>"


def test_cvar():
    cvar = _plexo.cvar
    assert str(cvar) == "(PLEXO_SHA, PLEXO_VERSION_STRING, PLEXO_VERSION)"
    assert repr(cvar) == "<Swig global variables>"
    assert cvar.PLEXO_VERSION_STRING == "1.12.0"
    assert len(cvar.PLEXO_SHA) == 40 and set(cvar.PLEXO_SHA) <= set("0123456789abcdef")
    first, second = cvar.PLEXO_VERSION, cvar.PLEXO_VERSION
    assert first is not second and isinstance(first, plexo.VersionInfo)
    assert (first.major, first.minor, first.patch) == (1, 12, 0)
    assert not first.thisown
    del first, second
    assert cvar.PLEXO_VERSION.minor == 12
    for name in ("PLEXO_VERSION", "PLEXO_VERSION_STRING", "PLEXO_SHA"):
        with pytest.raises(AttributeError, match=f"^Variable {name} is read-only.$"):
            setattr(cvar, name, 1)
    with pytest.raises(AttributeError, match="^Unknown C global variable 'nope'$"):
        cvar.nope
    with pytest.raises(AttributeError, match="^Unknown C global variable 'nope'$"):
        cvar.nope = 1


def test_compile_time_version_is_a_constant():
    version = _plexo.cvar.PLEXO_VERSION
    with pytest.raises(AttributeError, match="read-only"):
        version.minor = 99
    with pytest.raises(AttributeError, match="read-only"):
        _plexo.VersionInfo_major_set(version, 7)
    assert (version.major, version.minor, version.patch) == (1, 12, 0)


def test_version_records():
    record = plexo.VersionInfo()
    assert (record.major, record.minor, record.patch) == (0, 0, 0)
    _plexo.VersionInfo_minor_set(record, 12)
    assert (record.major, record.minor, record.patch) == (0, 12, 0)
    _plexo.VersionInfo_major_set(record, True)
    assert record.major == 1 and type(record.major) is int

    running = plexo.Versioning.version()
    assert isinstance(running, plexo.VersionInfo) and running.thisown
    running.major = 99
    again = plexo.Versioning.version()
    assert again.major != 99
    assert plexo.Versioning.version_string() == f"{again.major}.{again.minor}.{again.patch}"
    assert len(plexo.Versioning.sha()) == 40


def test_check_compatibility():
    same = plexo.Versioning.check_compatibility()
    assert same is plexo.Versioning.check_compatibility(_plexo.cvar.PLEXO_VERSION)
    assert same is True
    newer_major = plexo.VersionInfo()
    newer_major.major, newer_major.minor = 2, 0
    assert plexo.Versioning.check_compatibility(newer_major) is False


def test_logger_level_round_trip():
    level = plexo.Logger.log_level()
    assert type(level) is int
    try:
        plexo.Logger.init(vexa.LogLevel.DEBUG)
        assert plexo.Logger.log_level() == vexa.LogLevel.DEBUG
    finally:
        plexo.Logger.init(level)
    assert plexo.Logger.log_level() == level


def test_constructible_classes_have_swiginit_and_static_ones_do_not():
    for name in ("OptionMap", "GeneralOptions", "Logger", "VersionInfo", "Versioning"):
        assert hasattr(_plexo, f"new_{name}") and hasattr(_plexo, f"{name}_swiginit")
    for name in ("StackReader", "StackWriter"):
        assert not hasattr(_plexo, f"new_{name}") and hasattr(_plexo, f"delete_{name}")
        with pytest.raises(AttributeError):
            getattr(plexo, name)()


def test_init_finds_the_plugin_of_the_build():
    assert plexo.init() is True


@pytest.mark.parametrize("module", ["plexo", "plexo.remote", "plexo.dask"])
def test_every_public_name_says_what_it_is(module):
    """help() and the reference show a docstring for every public function, class and module."""
    import importlib
    import types
    namespace = importlib.import_module(module)
    names = getattr(namespace, "__all__", None) or [n for n in dir(namespace) if not n.startswith("_")]
    lacking = [name for name in names
               if (callable(getattr(namespace, name)) or isinstance(getattr(namespace, name), types.ModuleType))
               and not (getattr(namespace, name).__doc__ or "").strip()]
    assert lacking == [], f"{module}: no docstring for {', '.join(lacking)}"
