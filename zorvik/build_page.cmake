# Builds the page into a C resource file (run by CMake with -P).
#   SOURCE  the zorvik/ folder     WORK  a folder of the build tree for the page
#   OUTPUT  the generated C file   NPM, COMPILE_RESOURCES  the tools
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY ${WORK})
file(REMOVE_RECURSE ${WORK}/src ${WORK}/tests)
file(COPY ${SOURCE}/frontend/src ${SOURCE}/frontend/tests DESTINATION ${WORK})
file(COPY ${SOURCE}/frontend/index.html ${SOURCE}/frontend/vite.config.js ${SOURCE}/frontend/package.json
  ${SOURCE}/frontend/package-lock.json DESTINATION ${WORK})

# `npm ci` from the committed lock file, again only when the lock file changed.
set(lock_copy ${WORK}/node_modules/.zorvik-lock.json)
set(install TRUE)
if(EXISTS ${lock_copy})
  file(SHA256 ${SOURCE}/frontend/package-lock.json want)
  file(SHA256 ${lock_copy} have)
  if(want STREQUAL have)
    set(install FALSE)
  endif()
endif()
if(install)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${rc})")
  endif()
  file(COPY_FILE ${SOURCE}/frontend/package-lock.json ${lock_copy})
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env ZORVIK_PAGE_OUT=${WORK}/dist ${NPM} run build --silent
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page build failed (${rc})")
endif()

# Every built file under /zorvik/page/, and the window icon.
file(GLOB_RECURSE built RELATIVE ${WORK}/dist ${WORK}/dist/*)
list(SORT built)
file(WRITE ${WORK}/zorvik.gresource.xml
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/zorvik/page\">\n")
foreach(f IN LISTS built)
  file(APPEND ${WORK}/zorvik.gresource.xml "    <file>${f}</file>\n")
endforeach()
file(APPEND ${WORK}/zorvik.gresource.xml
  "  </gresource>\n  <gresource prefix=\"/zorvik\">\n    <file>icon.png</file>\n  </gresource>\n</gresources>\n")
execute_process(COMMAND ${COMPILE_RESOURCES} --sourcedir=${WORK}/dist --sourcedir=${SOURCE} --generate-source
  --target=${OUTPUT} ${WORK}/zorvik.gresource.xml RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed (${rc})")
endif()
