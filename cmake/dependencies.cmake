# What zem builds against. Every missing piece is collected first and reported
# in one message that names the packages to install, before anything compiles.
#
# BLAS: our pool calls OpenBLAS from many threads at once, each call pinned to
# one thread (compute/blas.cpp). Only a threaded OpenBLAS build guards its
# internal buffers against concurrent callers; the serial build hands one work
# buffer to two threads and returns wrong products. So the BLAS is never
# whatever the system's alternative happens to be:
#   scipy-openblas32  (default) the threaded OpenBLAS that NumPy and SciPy ship
#                     on PyPI, symbols prefixed scipy_, loaded from the
#                     scipy-openblas32 package at run time (a dependency of
#                     zem, so wheels do not carry a copy of their own)
#   debian-pthread    Debian's libopenblas-pthread-dev, for builds that must
#                     not use PyPI; such a module needs that package at run time
# Either way a configure-time probe refuses a build that reports no threading.
# zstd and lz4 are linked statically and kept private to the module.

set(ZEM_BLAS "scipy-openblas32" CACHE STRING "OpenBLAS build to link: scipy-openblas32 or debian-pthread")
set_property(CACHE ZEM_BLAS PROPERTY STRINGS scipy-openblas32 debian-pthread)

set(ZEM_MISSING_APT "")
set(ZEM_MISSING_PIP "")

if(NOT Python_Interpreter_FOUND)
  message(FATAL_ERROR "zem needs Python 3.10 or newer to build (found: ${Python_VERSION})")
endif()
if(NOT Python_Development.Module_FOUND)
  list(APPEND ZEM_MISSING_APT "python${Python_VERSION_MAJOR}-dev")
endif()

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import numpy; print(numpy.get_include())"
  OUTPUT_VARIABLE NUMPY_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE ZEM_NUMPY_RC ERROR_QUIET)
if(NOT ZEM_NUMPY_RC EQUAL 0)
  list(APPEND ZEM_MISSING_PIP numpy)
endif()

find_program(FLATC flatc)
find_path(FLATBUFFERS_INCLUDE flatbuffers/flatbuffers.h)
if(NOT FLATC)
  list(APPEND ZEM_MISSING_APT flatbuffers-compiler)
endif()
if(NOT FLATBUFFERS_INCLUDE)
  list(APPEND ZEM_MISSING_APT libflatbuffers-dev)
endif()

find_path(ZEM_ZSTD_INCLUDE zstd.h)
find_library(ZEM_ZSTD_STATIC NAMES libzstd.a)
if(NOT ZEM_ZSTD_INCLUDE OR NOT ZEM_ZSTD_STATIC)
  list(APPEND ZEM_MISSING_APT libzstd-dev)
endif()
find_path(ZEM_LZ4_INCLUDE lz4.h)
find_library(ZEM_LZ4_STATIC NAMES liblz4.a)
if(NOT ZEM_LZ4_INCLUDE OR NOT ZEM_LZ4_STATIC)
  list(APPEND ZEM_MISSING_APT liblz4-dev)
endif()

if(ZEM_BLAS STREQUAL "scipy-openblas32")
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import scipy_openblas32 as b; print(b.get_include_dir()); print(b.get_lib_dir()); print(b.get_library(True))"
    OUTPUT_VARIABLE ZEM_SOB_OUT OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE ZEM_SOB_RC ERROR_QUIET)
  if(ZEM_SOB_RC EQUAL 0)
    string(REPLACE "\n" ";" ZEM_SOB_OUT "${ZEM_SOB_OUT}")
    list(GET ZEM_SOB_OUT 0 ZEM_BLAS_INCLUDE)
    list(GET ZEM_SOB_OUT 1 ZEM_BLAS_LIBDIR)
    list(GET ZEM_SOB_OUT 2 ZEM_BLAS_FILE)
    set(ZEM_BLAS_LIB "${ZEM_BLAS_LIBDIR}/${ZEM_BLAS_FILE}")
    set(ZEM_BLAS_PREFIX scipy_)
  else()
    list(APPEND ZEM_MISSING_PIP scipy-openblas32)
  endif()
elseif(ZEM_BLAS STREQUAL "debian-pthread")
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
    OUTPUT_VARIABLE ZEM_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  find_library(ZEM_BLAS_LIB NAMES openblas
    PATHS /usr/lib/${ZEM_MULTIARCH}/openblas-pthread NO_DEFAULT_PATH)
  find_path(ZEM_BLAS_INCLUDE NAMES cblas.h
    PATHS /usr/include/${ZEM_MULTIARCH}/openblas-pthread NO_DEFAULT_PATH)
  if(ZEM_BLAS_LIB AND ZEM_BLAS_INCLUDE)
    get_filename_component(ZEM_BLAS_LIBDIR "${ZEM_BLAS_LIB}" DIRECTORY)
    set(ZEM_BLAS_PREFIX "")
  else()
    list(APPEND ZEM_MISSING_APT libopenblas-pthread-dev)
  endif()
else()
  message(FATAL_ERROR "ZEM_BLAS is '${ZEM_BLAS}'; use scipy-openblas32 or debian-pthread")
endif()

if(ZEM_MISSING_APT OR ZEM_MISSING_PIP)
  set(msg "zem cannot be built: packages are missing.")
  if(ZEM_MISSING_APT)
    list(JOIN ZEM_MISSING_APT " " apt)
    string(APPEND msg "\n  system (Debian/Ubuntu): apt-get install ${apt}")
  endif()
  if(ZEM_MISSING_PIP)
    list(JOIN ZEM_MISSING_PIP " " pip)
    string(APPEND msg "\n  Python (into ${Python_EXECUTABLE}): pip install ${pip}")
  endif()
  string(APPEND msg "\n  scripts/setup installs all of them into the project's .venv.")
  message(FATAL_ERROR "${msg}")
endif()

# A BLAS that reports no threading support is the serial build: refuse it.
if(NOT CMAKE_CROSSCOMPILING)
  file(WRITE "${CMAKE_BINARY_DIR}/blas_probe/probe.c"
    "int ${ZEM_BLAS_PREFIX}openblas_get_parallel(void);\n"
    "int main(void) { return ${ZEM_BLAS_PREFIX}openblas_get_parallel() == 0 ? 3 : 0; }\n")
  try_run(ZEM_BLAS_RUN ZEM_BLAS_BUILT "${CMAKE_BINARY_DIR}/blas_probe"
    "${CMAKE_BINARY_DIR}/blas_probe/probe.c"
    LINK_LIBRARIES "${ZEM_BLAS_LIB}"
    LINK_OPTIONS "-Wl,-rpath,${ZEM_BLAS_LIBDIR}"
    COMPILE_OUTPUT_VARIABLE ZEM_BLAS_BUILD_LOG)
  if(NOT ZEM_BLAS_BUILT)
    message(FATAL_ERROR "cannot link ${ZEM_BLAS_LIB}:\n${ZEM_BLAS_BUILD_LOG}")
  endif()
  if(NOT ZEM_BLAS_RUN EQUAL 0)
    message(FATAL_ERROR "${ZEM_BLAS_LIB} is a serial OpenBLAS build, unsafe under concurrent calls")
  endif()
endif()

add_library(zem_blas INTERFACE)
target_link_libraries(zem_blas INTERFACE "${ZEM_BLAS_LIB}")
target_include_directories(zem_blas INTERFACE "${ZEM_BLAS_INCLUDE}")
target_compile_definitions(zem_blas INTERFACE "ZEM_BLAS_PREFIX=${ZEM_BLAS_PREFIX}")
# Build tree (native tests, plain CMake builds): the library where it was
# found. Installed module: scipy-openblas32's lib/ beside the zem package in
# the same site-packages, and no build-machine path; zem/__init__.py imports
# scipy_openblas32 first, which loads the library wherever it is installed
# (e.g. outside a venv made with --system-site-packages).
set(CMAKE_BUILD_RPATH "${ZEM_BLAS_LIBDIR}")
if(ZEM_BLAS STREQUAL "scipy-openblas32")
  set(CMAKE_INSTALL_RPATH "$ORIGIN/../scipy_openblas32/lib")
else()
  set(CMAKE_INSTALL_RPATH "${ZEM_BLAS_LIBDIR}")
endif()

add_library(zem_zstd INTERFACE)
target_link_libraries(zem_zstd INTERFACE "${ZEM_ZSTD_STATIC}")
target_include_directories(zem_zstd INTERFACE "${ZEM_ZSTD_INCLUDE}")
add_library(zem_lz4 INTERFACE)
target_link_libraries(zem_lz4 INTERFACE "${ZEM_LZ4_STATIC}")
target_include_directories(zem_lz4 INTERFACE "${ZEM_LZ4_INCLUDE}")

find_package(Threads REQUIRED)
