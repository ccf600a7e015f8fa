# Third-party C sources fetched by scripts/setup; built without our warning flags.
set(_sqlite_dir "${QUARVEL_DEPS_DIR}/sqlite-3.50.2")
set(_quickjs_dir "${QUARVEL_DEPS_DIR}/quickjs-2021-03-27")
foreach(_f "${_sqlite_dir}/sqlite3.c" "${_quickjs_dir}/quickjs.c")
  if(NOT EXISTS "${_f}")
    message(FATAL_ERROR "${_f} is missing: run scripts/setup (or set QUARVEL_DEPS_DIR)")
  endif()
endforeach()

add_library(quarvel_sqlite STATIC "${_sqlite_dir}/sqlite3.c")
target_include_directories(quarvel_sqlite SYSTEM PUBLIC "${_sqlite_dir}")
target_compile_definitions(quarvel_sqlite PRIVATE
  SQLITE_ENABLE_FTS5 SQLITE_THREADSAFE=1 SQLITE_DEFAULT_FOREIGN_KEYS=0 SQLITE_DQS=0
  SQLITE_OMIT_LOAD_EXTENSION)
target_link_libraries(quarvel_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
# Its API hidden: the application must not export SQLite's functions, or ours would replace
# the system SQLite that WebKit's libraries load into the same process.
target_compile_definitions(quarvel_sqlite PRIVATE "SQLITE_API=__attribute__((visibility(\"hidden\")))")
set_target_properties(quarvel_sqlite PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(quarvel_quickjs STATIC
  "${_quickjs_dir}/quickjs.c" "${_quickjs_dir}/libregexp.c" "${_quickjs_dir}/libunicode.c"
  "${_quickjs_dir}/cutils.c" "${_quickjs_dir}/libbf.c")
target_include_directories(quarvel_quickjs SYSTEM PUBLIC "${_quickjs_dir}")
target_compile_definitions(quarvel_quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="2021-03-27" PUBLIC CONFIG_BIGNUM)
target_compile_options(quarvel_quickjs PRIVATE -w)
target_link_libraries(quarvel_quickjs PUBLIC Threads::Threads m ${CMAKE_DL_LIBS})
set_target_properties(quarvel_quickjs PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
