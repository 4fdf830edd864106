# BLAKE3's C implementation, compiled from the copy Debian's librust-blake3-dev
# installs. Nothing of it is kept in this repository.
set(BLAKE3_C_DIR /usr/share/cargo/registry/blake3-1.3.1/c CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found in ${BLAKE3_C_DIR} (install librust-blake3-dev)")
endif()
set(_b3 ${BLAKE3_C_DIR})
set(_b3_sources ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND _b3_sources
    ${_b3}/blake3_sse2_x86-64_unix.S ${_b3}/blake3_sse41_x86-64_unix.S
    ${_b3}/blake3_avx2_x86-64_unix.S ${_b3}/blake3_avx512_x86-64_unix.S)
else()
  set(_b3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(blake3_c STATIC ${_b3_sources})
target_include_directories(blake3_c SYSTEM PUBLIC ${_b3})
target_compile_definitions(blake3_c PRIVATE ${_b3_defs})
set_target_properties(blake3_c PROPERTIES POSITION_INDEPENDENT_CODE ON)
