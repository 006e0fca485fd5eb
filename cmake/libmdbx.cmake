# libmdbx from the pinned crate package (deps/libmdbx), patched in the build
# tree with the lock-file mode, built as the static target `mdbx` plus the
# libmdbx tools mdbx_chk, mdbx_stat, mdbx_dump, mdbx_copy.

find_program(CARGO_EXECUTABLE cargo HINTS $ENV{HOME}/.cargo/bin REQUIRED)
set(_pin "${CMAKE_SOURCE_DIR}/deps/libmdbx/Cargo.toml")
execute_process(
  COMMAND "${CARGO_EXECUTABLE}" metadata --format-version 1 --locked --offline
          --manifest-path "${_pin}"
  OUTPUT_VARIABLE _meta ERROR_VARIABLE _meta_err RESULT_VARIABLE _meta_rc)
if(NOT _meta_rc EQUAL 0)
  message(FATAL_ERROR "libmdbx: cannot read the pinned crate (run scripts/setup.sh first, "
                      "it runs `cargo fetch --locked`):\n${_meta_err}")
endif()

string(JSON _n LENGTH "${_meta}" packages)
math(EXPR _last "${_n} - 1")
set(LIBMDBX_DIR "")
foreach(_i RANGE ${_last})
  string(JSON _name GET "${_meta}" packages ${_i} name)
  if(_name STREQUAL "mdbx-sys")
    string(JSON _manifest GET "${_meta}" packages ${_i} manifest_path)
    get_filename_component(_pkg "${_manifest}" DIRECTORY)
    set(LIBMDBX_DIR "${_pkg}/libmdbx")
  endif()
endforeach()
if(NOT EXISTS "${LIBMDBX_DIR}/mdbx.c")
  message(FATAL_ERROR "libmdbx: the mdbx-sys package has no libmdbx/mdbx.c (looked in '${LIBMDBX_DIR}')")
endif()

file(STRINGS "${LIBMDBX_DIR}/VERSION.txt" LIBMDBX_VERSION LIMIT_COUNT 1)
if(NOT LIBMDBX_VERSION MATCHES "^0\\.12(\\.|$)")
  message(FATAL_ERROR "libmdbx: version 0.12.x required, the pinned package carries '${LIBMDBX_VERSION}'")
endif()
message(STATUS "libmdbx ${LIBMDBX_VERSION} from ${LIBMDBX_DIR}")

set(LIBMDBX_PATCHED "${CMAKE_BINARY_DIR}/libmdbx")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DSRC=${LIBMDBX_DIR}/mdbx.c -DDST=${LIBMDBX_PATCHED}/mdbx.c
          -P "${CMAKE_SOURCE_DIR}/cmake/patch-libmdbx.cmake"
  RESULT_VARIABLE _patch_rc)
if(NOT _patch_rc EQUAL 0)
  message(FATAL_ERROR "libmdbx: the lock-file mode change could not be applied")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${LIBMDBX_DIR}/mdbx.c" "${CMAKE_SOURCE_DIR}/cmake/patch-libmdbx.cmake")

# NDEBUG in every build type: libmdbx's debug checks abort on over-long keys
# instead of returning MDBX_BAD_VALSIZE.
set(_mdbx_defs NDEBUG=1 MDBX_BUILD_FLAGS="kcc")
add_library(mdbx STATIC "${LIBMDBX_PATCHED}/mdbx.c")
target_include_directories(mdbx SYSTEM PUBLIC "${LIBMDBX_DIR}")
target_compile_definitions(mdbx PRIVATE ${_mdbx_defs})
target_compile_options(mdbx PRIVATE -w -fvisibility=hidden)
set_target_properties(mdbx PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 11)
find_package(Threads REQUIRED)
target_link_libraries(mdbx PUBLIC Threads::Threads)

foreach(_tool mdbx_chk mdbx_stat mdbx_dump mdbx_copy)
  add_executable(${_tool} "${LIBMDBX_DIR}/${_tool}.c")
  target_compile_definitions(${_tool} PRIVATE ${_mdbx_defs})
  target_compile_options(${_tool} PRIVATE -w)
  target_link_libraries(${_tool} PRIVATE mdbx)
  set_target_properties(${_tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endforeach()
