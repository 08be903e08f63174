# BLAKE3 from Debian's copy of the official C sources (shipped inside the
# librust-blake3-dev package). Built as a static library with the x86-64
# assembly kernels, or the NEON kernel on aarch64.
file(GLOB VEMO_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT VEMO_BLAKE3_DIRS)
list(POP_BACK VEMO_BLAKE3_DIRS VEMO_BLAKE3_DIR)
if(NOT VEMO_BLAKE3_DIR OR NOT EXISTS ${VEMO_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found; run ./scripts/deps (librust-blake3-dev)")
endif()
set(VEMO_BLAKE3_SOURCES ${VEMO_BLAKE3_DIR}/blake3.c ${VEMO_BLAKE3_DIR}/blake3_dispatch.c
    ${VEMO_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND VEMO_BLAKE3_SOURCES
    ${VEMO_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${VEMO_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${VEMO_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${VEMO_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  add_library(vemo_blake3 STATIC ${VEMO_BLAKE3_SOURCES})
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND VEMO_BLAKE3_SOURCES ${VEMO_BLAKE3_DIR}/blake3_neon.c)
  add_library(vemo_blake3 STATIC ${VEMO_BLAKE3_SOURCES})
  target_compile_definitions(vemo_blake3 PRIVATE BLAKE3_USE_NEON=1)
else()
  add_library(vemo_blake3 STATIC ${VEMO_BLAKE3_SOURCES})
  target_compile_definitions(vemo_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
set_target_properties(vemo_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(vemo_blake3 SYSTEM PUBLIC ${VEMO_BLAKE3_DIR})
