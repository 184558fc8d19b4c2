# Builds the page when its sources are present, then writes a C++ source holding every file of
# the page's build folder as a byte array (paths relative to that folder, with a leading "/").
# Inputs: FRONTEND_DIR, OUTPUT.
cmake_minimum_required(VERSION 3.25)

set(dist_dir "${FRONTEND_DIR}/dist")
if(EXISTS "${FRONTEND_DIR}/package.json" AND EXISTS "${FRONTEND_DIR}/index.html")
  find_program(NPM npm REQUIRED)
  execute_process(COMMAND "${NPM}" --prefix "${FRONTEND_DIR}" run build
                  RESULT_VARIABLE npm_result)
  if(NOT npm_result EQUAL 0)
    message(FATAL_ERROR "building the page failed (npm run build: ${npm_result})")
  endif()
else()
  message(STATUS "page sources not present; embedding what ${dist_dir} holds")
endif()

set(files)
if(IS_DIRECTORY "${dist_dir}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${dist_dir}" "${dist_dir}/*")
  list(SORT files)
endif()

set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ "${dist_dir}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Keep lines short enough for compilers and editors.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  endif()
  string(APPEND arrays "constexpr unsigned char kFile${index}[] = {\n${bytes}};\n")
  string(APPEND entries "    {\"/${rel}\", {kFile${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from the page's build folder; do not edit.
#include \"shell/embedded_files.h\"

#include <iterator>

namespace tarnwell::shell {
namespace {
${arrays}}  // namespace

std::span<const EmbeddedFile> EmbeddedFiles() {
  static const EmbeddedFile kFiles[] = {
${entries}    {\"\", {}},
  };
  // The last entry only keeps the array non-empty.
  return std::span<const EmbeddedFile>(kFiles, std::size(kFiles) - 1);
}

}  // namespace tarnwell::shell
")

# Always rewritten: the output must end up newer than the build folder it was made from.
file(WRITE "${OUTPUT}" "${content}")
