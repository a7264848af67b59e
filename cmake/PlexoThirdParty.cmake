# The third-party libraries, found once for the project and for the fuzz targets; libcurl fetches
# remote data, Boost's static library is linked in.
# Targets link `plexo_third_party` for fmt and spdlog:
# - an installation for C++ links the system's shared spdlog and fmt, so that a host program and
#   the libraries and plug-ins it loads share one logger registry (a host sees "OrvekPlugin");
# - the Python wheel (SKBUILD), which has no C++ host, compiles them in from their headers and
#   needs neither at run time.
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
set(Boost_USE_STATIC_LIBS ON)
if(POLICY CMP0167)
  cmake_policy(SET CMP0167 NEW) # Boost's own package files, not CMake's old FindBoost
endif()
find_package(Boost REQUIRED COMPONENTS filesystem)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
# libcrypto signs S3 requests (HMAC-SHA256) and hashes their bodies.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_library(plexo_third_party INTERFACE)
if(SKBUILD)
  target_link_libraries(plexo_third_party INTERFACE fmt::fmt-header-only Threads::Threads)
  target_include_directories(plexo_third_party INTERFACE
    $<TARGET_PROPERTY:spdlog::spdlog_header_only,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(plexo_third_party INTERFACE SPDLOG_FMT_EXTERNAL)
else()
  target_link_libraries(plexo_third_party INTERFACE spdlog::spdlog fmt::fmt Threads::Threads)
endif()
