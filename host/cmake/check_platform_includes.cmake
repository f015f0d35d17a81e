# Fails when a file of the window and system layer (src/platform) includes the
# command layer: start-up and dispatch (lib/) or a command module. The command
# layer may include the platform, never the reverse.
#   cmake -DSOURCE_DIR=<host/src> -P check_platform_includes.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
file(GLOB_RECURSE platform_files "${SOURCE_DIR}/platform/*.cpp" "${SOURCE_DIR}/platform/*.hpp"
     "${SOURCE_DIR}/platform/*.h")
set(command_layer "lib|acp|auth|desktop|files|pty|tools")
set(offences "")
foreach(file IN LISTS platform_files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](${command_layer})/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
    string(STRIP "${line}" line)
    string(APPEND offences "\n  ${rel}: ${line}")
  endforeach()
endforeach()
if(offences)
  message(FATAL_ERROR "src/platform must not include the command layer:${offences}")
endif()
list(LENGTH platform_files count)
message(STATUS "src/platform: ${count} files, none includes the command layer")
