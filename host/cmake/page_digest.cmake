# Writes the list of the page's files with the SHA-256 of each to OUT, and
# leaves OUT untouched (its time too) when the list is the one it holds, so
# that what depends on OUT is made again only when the page's bytes changed.
#   cmake -DPAGE_DIR=<page folder> -DOUT=<list file> -P page_digest.cmake
if(NOT PAGE_DIR OR NOT OUT)
  message(FATAL_ERROR "PAGE_DIR and OUT must be set")
endif()
# Every file, hidden ones too, through linked folders as the packing tool reads them.
file(GLOB_RECURSE files LIST_DIRECTORIES false FOLLOW_SYMLINKS RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT files)
set(text "")
foreach(name IN LISTS files)
  if(IS_DIRECTORY "${PAGE_DIR}/${name}" OR NOT EXISTS "${PAGE_DIR}/${name}")
    # A name that a list of CMake cannot hold (";" splits it), or a link that
    # leads nowhere: its bytes are unknown here, so the list never matches and
    # the page is packed at every build rather than left as it was.
    string(RANDOM LENGTH 32 unknown)
    string(APPEND text "unreadable ${unknown} ${name}\n")
    continue()
  endif()
  file(SHA256 "${PAGE_DIR}/${name}" hash)
  string(APPEND text "${hash} ${name}\n")
endforeach()
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
