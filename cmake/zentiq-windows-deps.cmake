# Imported targets of the Windows x86-64 static libraries in this prefix
# (built by scripts/windows-deps, which installs this file as
# <prefix>/zentiq-windows-deps.cmake).
#
# include() it after project() in a build configured with
# cmake/mingw-w64-x86_64.cmake and -DZENTIQ_WINDOWS_DEPS_PREFIX=<prefix>.
# It defines the targets the Linux build uses, each carrying the Windows
# system libraries it needs:
#   OpenSSL::Crypto OpenSSL::SSL ZLIB::ZLIB CURL::libcurl PostgreSQL::PostgreSQL
#   RocksDB::rocksdb cnats::nats_static fmt::fmt simdjson::simdjson
#   GTest::gtest GTest::gtest_main GTest::gmock GTest::gmock_main
#   Boost::headers Boost::url (Boost.URL compiled in the including build)
#   ZentiqWindows::static_runtime (link it into every executable: libstdc++,
#   libgcc and winpthread linked in, so that only Windows' own DLLs remain)
include_guard(GLOBAL)

find_package(Threads REQUIRED)

set(ZENTIQ_WINDOWS_DEPS_ROOT "${CMAKE_CURRENT_LIST_DIR}")
set(_zwd_lib "${ZENTIQ_WINDOWS_DEPS_ROOT}/lib")
set(_zwd_include "${ZENTIQ_WINDOWS_DEPS_ROOT}/include")

function(_zwd_static_library target file)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${_zwd_lib}/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${_zwd_include}")
endfunction()

add_library(ZentiqWindows::static_runtime INTERFACE IMPORTED)
set_target_properties(ZentiqWindows::static_runtime PROPERTIES INTERFACE_LINK_OPTIONS "-static")

_zwd_static_library(OpenSSL::Crypto libcrypto.a)
set_target_properties(OpenSSL::Crypto PROPERTIES
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
_zwd_static_library(OpenSSL::SSL libssl.a)
set_target_properties(OpenSSL::SSL PROPERTIES INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

_zwd_static_library(ZLIB::ZLIB libz.a)
_zwd_static_library(CURL::libcurl libcurl.a)
set_target_properties(CURL::libcurl PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;crypt32;bcrypt;ws2_32;wldap32;advapi32;iphlpapi")

# libpq's objects need PostgreSQL's two helper archives after them.
_zwd_static_library(PostgreSQL::PostgreSQL libpq.a)
set_target_properties(PostgreSQL::PostgreSQL PROPERTIES
  INTERFACE_LINK_LIBRARIES
    "${_zwd_lib}/libpgcommon_shlib.a;${_zwd_lib}/libpgport_shlib.a;OpenSSL::SSL;OpenSSL::Crypto;secur32;shell32;ws2_32;crypt32;advapi32")

# The packages' own CMake files, from this prefix only.
find_package(RocksDB CONFIG REQUIRED PATHS "${ZENTIQ_WINDOWS_DEPS_ROOT}" NO_DEFAULT_PATH)
set_property(TARGET RocksDB::rocksdb APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS OS_WIN)
set_property(TARGET RocksDB::rocksdb APPEND PROPERTY INTERFACE_LINK_LIBRARIES shlwapi rpcrt4)
find_package(cnats CONFIG REQUIRED PATHS "${ZENTIQ_WINDOWS_DEPS_ROOT}" NO_DEFAULT_PATH)
set_property(TARGET cnats::nats_static APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::SSL ws2_32 crypt32)
find_package(fmt CONFIG REQUIRED PATHS "${ZENTIQ_WINDOWS_DEPS_ROOT}" NO_DEFAULT_PATH)
find_package(simdjson CONFIG REQUIRED PATHS "${ZENTIQ_WINDOWS_DEPS_ROOT}" NO_DEFAULT_PATH)
find_package(GTest CONFIG REQUIRED PATHS "${ZENTIQ_WINDOWS_DEPS_ROOT}" NO_DEFAULT_PATH)

# Boost: the build machine's 1.81 headers through a folder holding only them.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${ZENTIQ_WINDOWS_DEPS_ROOT}/boost-include"
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00;WIN32_LEAN_AND_MEAN;NOMINMAX"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
set(_zwd_boost_url_source "${CMAKE_BINARY_DIR}/zentiq_windows_deps/boost_url.cpp")
file(CONFIGURE OUTPUT "${_zwd_boost_url_source}" CONTENT "#include <boost/url/src.hpp>\n")
add_library(zentiq_windows_boost_url STATIC "${_zwd_boost_url_source}")
target_link_libraries(zentiq_windows_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS zentiq_windows_boost_url)
