# Third-party libraries, as targets named vemo_dep_*. The launcher runs
# itself inside the sandbox (the exec stage) under the app's LD_LIBRARY_PATH
# and LD_PRELOAD, so everything but the C library is linked statically or
# used header-only: a runtime bundle or a preloaded allocator cannot then
# swap a library under it.
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)

function(vemo_static_dep name)
  set(paths "")
  foreach(lib ${ARGN})
    find_library(VEMO_LIB_${lib} NAMES lib${lib}.a REQUIRED)
    list(APPEND paths ${VEMO_LIB_${lib}})
  endforeach()
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${paths})
endfunction()

# fmt is compiled once, from its headers, into a static library of our own:
# Debian ships it compiled only as a shared library, and the header-only form
# compiles fmt's whole implementation again in every source that formats
# (most of them), which was most of the build's time.
# (Its headers are in the compiler's own search path.)
add_library(vemo_dep_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt.cpp)

vemo_static_dep(vemo_dep_icu icui18n icuuc icudata)
target_link_libraries(vemo_dep_icu INTERFACE ${CMAKE_DL_LIBS} Threads::Threads)
# The fuzz build's C++ library is libc++; Debian's static ICU was built
# against libstdc++ and needs it beside (the two do not share symbols).
# (By its file: clang reads -lstdc++ as "the C++ library in use".)
if(VEMO_FUZZ)
  find_library(VEMO_LIBSTDCXX NAMES libstdc++.so.6 REQUIRED)
  target_link_libraries(vemo_dep_icu INTERFACE ${VEMO_LIBSTDCXX})
endif()
vemo_static_dep(vemo_dep_sodium sodium)
vemo_static_dep(vemo_dep_seccomp seccomp)

add_library(vemo_dep_toml INTERFACE)
target_compile_definitions(vemo_dep_toml INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=1)

add_library(vemo_dep_json INTERFACE)
target_link_libraries(vemo_dep_json INTERFACE nlohmann_json::nlohmann_json)
