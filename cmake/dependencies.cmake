# Every library the project links, found once for the whole tree. Linux
# takes Debian's packages; Windows the static libraries that
# scripts/windows-deps built into ZENTIQ_WINDOWS_DEPS_PREFIX (see
# cmake/mingw-w64-x86_64.cmake). Where the two name a library differently,
# one name of our own stands for both:
#   zentiq::rocksdb  zentiq::nats  zentiq::service_manager (libsystemd; nothing on Windows)
# The others keep their packages' names: OpenSSL::SSL OpenSSL::Crypto
# CURL::libcurl PostgreSQL::PostgreSQL simdjson::simdjson fmt::fmt
# Boost::headers Boost::url, and GTest::* in builds with tests.
include_guard(GLOBAL)

find_package(Threads REQUIRED)

if(WIN32)
  if(NOT ZENTIQ_WINDOWS_DEPS_PREFIX)
    message(FATAL_ERROR "a Windows build needs -DZENTIQ_WINDOWS_DEPS_PREFIX=<prefix of scripts/windows-deps>")
  endif()
  include("${ZENTIQ_WINDOWS_DEPS_PREFIX}/zentiq-windows-deps.cmake")
  # One zentiq.exe that needs no DLL beyond Windows' own: the C++ runtime,
  # libgcc and winpthread linked in.
  add_link_options(-static)
  # GCC 12's libstdc++ for mingw-w64 has no futex, and its atomic-wait
  # semaphore can miss a wake-up (GCC bug 106183): a std::stop_callback whose
  # callback is running on another thread then never returns from its
  # destructor, hanging every wait on a cancelled context. Its POSIX
  # semaphore (winpthreads) has no such race.
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
  add_library(zentiq::rocksdb INTERFACE IMPORTED)
  target_link_libraries(zentiq::rocksdb INTERFACE RocksDB::rocksdb)
  add_library(zentiq::nats INTERFACE IMPORTED)
  target_link_libraries(zentiq::nats INTERFACE cnats::nats_static)
  add_library(zentiq::service_manager INTERFACE IMPORTED)
  return()
endif()

find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(simdjson REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(RocksDB CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
# Debian's CMake package of the NATS client names a static library it does
# not ship; pkg-config describes the shared one.
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

add_library(zentiq::rocksdb INTERFACE IMPORTED)
target_link_libraries(zentiq::rocksdb INTERFACE RocksDB::rocksdb-shared)
add_library(zentiq::nats INTERFACE IMPORTED)
target_link_libraries(zentiq::nats INTERFACE PkgConfig::NATS)
add_library(zentiq::service_manager INTERFACE IMPORTED)
target_link_libraries(zentiq::service_manager INTERFACE PkgConfig::SYSTEMD)
