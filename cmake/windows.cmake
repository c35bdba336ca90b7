# Windows build of the tool as an ExternalProject. First the static ffmpeg
# (scripts/build-ffmpeg-mingw.sh, cached outside the build tree): its prefix
# goes to ffmpeg-mingw.prefix, empty with a message when it cannot be made
# (no deb-src access), and then vistrel.dll is left out.
include(ExternalProject)
set(MORU_FFMPEG_PREFIX_FILE ${CMAKE_BINARY_DIR}/ffmpeg-mingw.prefix)
add_custom_target(ffmpeg_mingw ALL
  COMMAND sh -c "bash '${PROJECT_SOURCE_DIR}/scripts/build-ffmpeg-mingw.sh' '${MORU_FFMPEG_PREFIX_FILE}.new' >/dev/null || echo 'Windows build: no static ffmpeg (see the message above); vistrel.dll is skipped'; [ -f '${MORU_FFMPEG_PREFIX_FILE}.new' ] || : > '${MORU_FFMPEG_PREFIX_FILE}.new'; cmp -s '${MORU_FFMPEG_PREFIX_FILE}.new' '${MORU_FFMPEG_PREFIX_FILE}' || cp '${MORU_FFMPEG_PREFIX_FILE}.new' '${MORU_FFMPEG_PREFIX_FILE}'; rm -f '${MORU_FFMPEG_PREFIX_FILE}.new'"
  BYPRODUCTS ${MORU_FFMPEG_PREFIX_FILE}
  COMMENT "Static ffmpeg for Windows (cached)"
  VERBATIM USES_TERMINAL)
ExternalProject_Add(netscry_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/windows
  BINARY_DIR ${CMAKE_BINARY_DIR}/windows
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
             -DCMAKE_BUILD_TYPE=Release -DMORU_WERROR=${MORU_WERROR}
             -DMORU_FFMPEG_PREFIX_FILE=${MORU_FFMPEG_PREFIX_FILE}
  CMAKE_GENERATOR Ninja
  INSTALL_COMMAND ""
  BUILD_ALWAYS 1
  DEPENDS ffmpeg_mingw
  USES_TERMINAL_BUILD 1)
