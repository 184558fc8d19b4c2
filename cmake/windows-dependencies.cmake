# The libraries of the Windows build. Debian has no Windows builds of them: fmt and nlohmann-json
# are header-only, GoogleTest is built here from Debian's sources with the cross compiler, and
# SHA-256, random numbers and Unicode come from the system (BCrypt) and generated tables.
find_package(Threads REQUIRED)

# Windows 10 and later; W calls only (UTF-16 at the system boundary); no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)

# Only the libraries' own folders of the host's /usr/include: the rest is the host's C library.
set(_tarnwell_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_tarnwell_host_headers})
foreach(dir fmt nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${_tarnwell_host_headers}/${dir} SYMBOLIC)
endforeach()
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_tarnwell_host_headers}
                                          INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json
                      PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_tarnwell_host_headers})

# GoogleTest: built only when a test needs it.
set(TARNWELL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${TARNWELL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL
                 SYSTEM)
# It names its targets GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main itself.
# GoogleTest's own code needs little optimisation, and at -O1 it builds in about half the time.
foreach(target gtest gtest_main gmock gmock_main)
  target_compile_options(${target} PRIVATE -O1)
endforeach()

# SQLite: the single-file source made from Debian's source package of the version the Linux
# build links (libsqlite3-dev), once per build tree, compiled with the options of Debian's own
# build that matter to the store. Extensions are never loaded, so that is left out.
execute_process(COMMAND dpkg-query -W -f=\${Version} libsqlite3-dev
                OUTPUT_VARIABLE TARNWELL_SQLITE_VERSION RESULT_VARIABLE _sqlite_found)
if(NOT _sqlite_found EQUAL 0 OR TARNWELL_SQLITE_VERSION STREQUAL "")
  message(FATAL_ERROR "libsqlite3-dev is not installed: run scripts/setup")
endif()
set(_sqlite_dir ${CMAKE_BINARY_DIR}/deps/sqlite3-${TARNWELL_SQLITE_VERSION})
add_custom_command(
  OUTPUT ${_sqlite_dir}/sqlite3.c ${_sqlite_dir}/sqlite3.h
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/sqlite-amalgamation ${TARNWELL_SQLITE_VERSION} ${_sqlite_dir}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/sqlite-amalgamation
  COMMENT "Making SQLite ${TARNWELL_SQLITE_VERSION} from Debian's source package"
  VERBATIM)
add_library(tarnwell_sqlite3 STATIC ${_sqlite_dir}/sqlite3.c)
target_include_directories(tarnwell_sqlite3 SYSTEM PUBLIC ${_sqlite_dir})
target_compile_definitions(tarnwell_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_SECURE_DELETE SQLITE_ENABLE_COLUMN_METADATA SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS3_PARENTHESIS SQLITE_ENABLE_RTREE=1 SQLITE_ENABLE_UNLOCK_NOTIFY
  SQLITE_OMIT_LOOKASIDE=1 SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
  SQLITE_ENABLE_JSON1 SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_USE_URI=1 SQLITE_MAX_SCHEMA_RETRY=25
  SQLITE_MAX_VARIABLE_NUMBER=250000 SQLITE_OMIT_LOAD_EXTENSION)
# Third-party code at the optimisation Debian builds it with, its warnings not ours.
target_compile_options(tarnwell_sqlite3 PRIVATE -O2 -fno-strict-aliasing -w)
add_library(SQLite::SQLite3 ALIAS tarnwell_sqlite3)

# libcurl: built from Debian's source package of the version the Linux build links
# (libcurl4-openssl-dev) at configure time, static, HTTP and HTTPS over Schannel (the system's
# TLS and root store). cmake/curl-windows keeps the result per version in the user's cache
# folder, so only the first build on a machine compiles it.
execute_process(COMMAND dpkg-query -W -f=\${Version} libcurl4-openssl-dev
                OUTPUT_VARIABLE TARNWELL_CURL_VERSION RESULT_VARIABLE _curl_found)
if(NOT _curl_found EQUAL 0 OR TARNWELL_CURL_VERSION STREQUAL "")
  message(FATAL_ERROR "libcurl4-openssl-dev is not installed: run scripts/setup")
endif()
set(_curl_prefix ${CMAKE_BINARY_DIR}/deps/curl-${TARNWELL_CURL_VERSION})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/curl-windows ${CMAKE_TOOLCHAIN_FILE})
message(STATUS "libcurl ${TARNWELL_CURL_VERSION} for Windows from Debian's source package")
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/curl-windows ${TARNWELL_CURL_VERSION}
                        ${_curl_prefix} ${CMAKE_TOOLCHAIN_FILE}
                RESULT_VARIABLE _curl_built)
if(NOT _curl_built EQUAL 0)
  message(FATAL_ERROR "libcurl ${TARNWELL_CURL_VERSION} for Windows could not be built")
endif()
add_library(CURL::libcurl STATIC IMPORTED)
# What a static libcurl with Schannel, SSPI, IDN and Winsock needs from the system.
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${_curl_prefix}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${_curl_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;secur32;bcrypt;normaliz;advapi32")

# cpp-httplib for the test servers and the test host: the header-only form from Debian's source
# package of the version the Linux build uses (libcpp-httplib-dev), at configure time; over
# Winsock. Debian's binary package holds only declarations and a Linux library.
execute_process(COMMAND dpkg-query -W -f=\${Version} libcpp-httplib-dev
                OUTPUT_VARIABLE TARNWELL_HTTPLIB_VERSION RESULT_VARIABLE _httplib_found)
if(NOT _httplib_found EQUAL 0 OR TARNWELL_HTTPLIB_VERSION STREQUAL "")
  message(FATAL_ERROR "libcpp-httplib-dev is not installed: run scripts/setup")
endif()
set(_httplib_prefix ${CMAKE_BINARY_DIR}/deps/cpp-httplib-${TARNWELL_HTTPLIB_VERSION})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/httplib-windows)
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/httplib-windows ${TARNWELL_HTTPLIB_VERSION}
                        ${_httplib_prefix}
                RESULT_VARIABLE _httplib_made)
if(NOT _httplib_made EQUAL 0)
  message(FATAL_ERROR "cpp-httplib ${TARNWELL_HTTPLIB_VERSION} for Windows could not be had")
endif()
add_library(tarnwell_httplib INTERFACE IMPORTED)
set_target_properties(tarnwell_httplib PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_httplib_prefix}/include
  INTERFACE_LINK_LIBRARIES ws2_32)
