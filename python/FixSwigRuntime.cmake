# Mends the SWIG Python runtime in a generated unit (run with -DFILE=<unit> -P this file;
# -DRUNTIME_VERSION=<n> renames the shared registry to swig_runtime_data<n>).
# X_swiginit given an object that is not a SWIG pointer: the runtime drops the TypeError that
# SwigPyObject_append sets and returns None with the error still pending (a SystemError);
# it must return NULL so that the TypeError reaches the caller.
file(READ "${FILE}" _unit)
set(_broken "      SWIG_Py_DECREF(SwigPyObject_append((PyObject*) sthis, obj[1]));\n")
set(_mended "      PyObject *appended = SwigPyObject_append((PyObject*) sthis, obj[1]);\n      if (!appended)\n        return NULL;\n      SWIG_Py_DECREF(appended);\n")
string(FIND "${_unit}" "${_broken}" _at)
if(_at EQUAL -1)
  string(FIND "${_unit}" "${_mended}" _done)
  if(_done EQUAL -1)
    message(FATAL_ERROR "${FILE}: the SWIG runtime's shadow-instance code changed; review FixSwigRuntime.cmake")
  endif()
else()
  string(REPLACE "${_broken}" "${_mended}" _unit "${_unit}")
  file(WRITE "${FILE}" "${_unit}")
endif()

# The registry's name carries SWIG's runtime version. Another version is only safe when no
# module built with a SWIG of a different runtime layout joins the same process.
if(RUNTIME_VERSION)
  file(READ "${FILE}" _unit)
  string(REGEX REPLACE "#define SWIG_RUNTIME_VERSION \"[0-9]+\"" "#define SWIG_RUNTIME_VERSION \"${RUNTIME_VERSION}\""
         _renamed "${_unit}")
  if(NOT _renamed STREQUAL _unit)
    file(WRITE "${FILE}" "${_renamed}")
  endif()
endif()
