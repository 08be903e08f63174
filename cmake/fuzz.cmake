# The fuzz build: every C++ source (ours and the header-only libraries)
# carries AFL++'s edge coverage, in the form its runtime reads from
# sanitizer coverage guards. Debian's afl-g++ has no persistent mode and its
# GCC plugin does not load with this g++, so the fuzz build is clang 16, the
# oldest clang whose libc++ has std::expected. C and assembly (BLAKE3) are
# not ours to fuzz and keep the system compiler.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "VEMO_FUZZ needs clang++ 16 or later as CMAKE_CXX_COMPILER (scripts/fuzz configures it)")
endif()
find_file(VEMO_AFL_RUNTIME afl-compiler-rt.o PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH REQUIRED)
find_file(VEMO_AFL_DRIVER libAFLDriver.a PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH REQUIRED)

# libc++ hardening turns out-of-range indexing and other library misuse into
# a crash the fuzzer can see. std::jthread is still "experimental" in
# libc++ 16.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-stdlib=libc++>
                    $<$<COMPILE_LANGUAGE:CXX>:-fexperimental-library>
                    $<$<COMPILE_LANGUAGE:CXX>:-fsanitize-coverage=trace-pc-guard>
                    $<$<COMPILE_LANGUAGE:CXX>:-D_LIBCPP_ENABLE_ASSERTIONS=1>)
add_link_options($<$<LINK_LANGUAGE:CXX>:-stdlib=libc++> $<$<LINK_LANGUAGE:CXX>:-fexperimental-library>)

# The warning set is g++'s; clang does not know all of it.
list(APPEND VEMO_WARNINGS -Wno-unknown-warning-option)
