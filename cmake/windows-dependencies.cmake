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
