# Unit tests of the threaded code (scheduler, threads, EasyQueue, RTSP client,
# event monitor and fan-out) that CI runs again under ThreadSanitizer: label tsan.
set(MORU_TSAN_TESTS moru_task_test moru_barethread_test moru_easyqueue_test moru_librtsp_test
    moru_rtsp_realpeers_test moru_rtsp_register_test rivo_monitor_test rivo_program_cache_test
    rivo_viewer_udp_test rivo_datablock_test pusher_pushsession_test pusher_mdosd_test
    pusher_modellock_test)

# A test that skipped part of its work exits with this status, and ctest
# reports it as skipped, not passed (tests/kit/gtest_main.cpp,
# tests/kit/unittest_run.py; scripts/test.sh fails on any skip the README does
# not expect).
set(MORU_SKIP_STATUS 77)
add_library(moru_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/kit/gtest_main.cpp)
target_link_libraries(moru_gtest_main PUBLIC GTest::gtest)

# moru_add_gtest(NAME SOURCES... LIBS libs... LABELS labels...)
# One GoogleTest binary per test file; ctest sees each binary as one test.
function(moru_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest moru_gtest_main Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(name IN_LIST MORU_TSAN_TESTS)
    list(APPEND T_LABELS tsan)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    SKIP_RETURN_CODE ${MORU_SKIP_STATUS}
    ENVIRONMENT "MORU_SOURCE_DIR=${PROJECT_SOURCE_DIR};MORU_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# The script tests that use the npm packages of tests/npm: a test before them
# installs those once (npm_peers), outside the namespaces, where the registry
# can be reached.
set(MORU_NPM_TESTS discovery_lan_e2e discovery_peers_e2e soapgate_lan_media_e2e soapgate_media_live_e2e
    soapgate_npm_e2e soapgate_ptz_npm_e2e)

# moru_add_script_test(NAME SCRIPT [ARGS...] LABELS ... TIMEOUT n)
# A shell or python test run from the source tree with the build tree in its
# environment, alone: in network, process, IPC and mount namespaces of its own
# (tests/kit/alone.sh), so that whatever it starts ends with it and every port
# is its own. A python script runs under tests/kit/unittest_run.py (its skips
# are reported to ctest); a shell script exits with MORU_SKIP_STATUS when it
# skipped.
function(moru_add_script_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SCRIPT" "ARGS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS e2e)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(runner)
  if(T_SCRIPT MATCHES "python3$")
    set(runner ${PROJECT_SOURCE_DIR}/tests/kit/unittest_run.py)
  endif()
  add_test(NAME ${name} COMMAND /bin/sh ${PROJECT_SOURCE_DIR}/tests/kit/alone.sh ${T_SCRIPT} ${runner} ${T_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    SKIP_RETURN_CODE ${MORU_SKIP_STATUS}
    ENVIRONMENT "MORU_SOURCE_DIR=${PROJECT_SOURCE_DIR};MORU_BINARY_DIR=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
  if(name IN_LIST MORU_NPM_TESTS)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED npm_peers)
  endif()
endfunction()

# moru_add_fuzzer(NAME SOURCE LIBS ...): a libFuzzer harness, built only with
# -DMORU_FUZZ=ON under clang. scripts/fuzz.sh runs every one for a bounded time.
function(moru_add_fuzzer name)
  cmake_parse_arguments(F "" "SOURCE" "LIBS" ${ARGN})
  if(NOT MORU_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCE})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY MORU_FUZZERS ${name})
endfunction()

# moru_add_unit_tests(PREFIX [DIR dir] [EXCEPT tests...] LIBS libs...)
# Each DIR/*_test.cpp (DIR: tests/ of the current folder) as the GoogleTest
# binary PREFIX_<file> over LIBS; the EXCEPT ones (file names without
# _test.cpp's ending) the caller builds itself.
function(moru_add_unit_tests prefix)
  cmake_parse_arguments(U "" "DIR" "EXCEPT;LIBS" ${ARGN})
  if(NOT U_DIR)
    set(U_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${U_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    if(NOT base IN_LIST U_EXCEPT)
      moru_add_gtest(${prefix}_${base} SOURCES ${src} LIBS ${U_LIBS})
    endif()
  endforeach()
endfunction()

# moru_add_program(NAME CORE lib PREFIX p [RECURSE] [SOURCES extra...] [EXCLUDE files...]
#                  [LIBS libs...] [TEST_LIBS libs...] [TESTS_APART tests...])
# The recipe of a device program: every module of src/ (and below it, with
# RECURSE) but main.cpp and the EXCLUDE files (paths below src/, built into
# libraries of their own), with SOURCES, goes into the static library CORE over
# LIBS, which the tests link; src/main.cpp only wires the modules into the
# program NAME, installed with the device programs. tests/*_test.cpp become
# GoogleTest binaries over CORE and TEST_LIBS, tests/*_e2e.py and *_e2e.sh
# script tests, each named PREFIX_<file>; the tests named in TESTS_APART
# (file names without _test.cpp's ending) the caller builds itself.
function(moru_add_program name)
  cmake_parse_arguments(P "RECURSE" "CORE;PREFIX" "SOURCES;EXCLUDE;LIBS;TEST_LIBS;TESTS_APART" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(P_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  endif()
  list(REMOVE_ITEM sources ${dir}/src/main.cpp)
  foreach(rel ${P_EXCLUDE})
    list(REMOVE_ITEM sources ${dir}/src/${rel})
  endforeach()
  add_library(${P_CORE} STATIC ${sources} ${P_SOURCES})
  target_include_directories(${P_CORE} PUBLIC ${dir}/src)
  target_link_libraries(${P_CORE} PUBLIC ${P_LIBS} Threads::Threads)
  add_executable(${name} ${dir}/src/main.cpp)
  target_link_libraries(${name} PRIVATE ${P_CORE})
  install(TARGETS ${name} RUNTIME DESTINATION ${MORU_BIN_DIR})

  moru_add_unit_tests(${P_PREFIX} EXCEPT ${P_TESTS_APART} LIBS ${P_CORE} ${P_TEST_LIBS})
  file(GLOB scripts CONFIGURE_DEPENDS ${dir}/tests/*_e2e.py ${dir}/tests/*_e2e.sh)
  foreach(script ${scripts})
    get_filename_component(base ${script} NAME_WE)
    if(script MATCHES "\\.py$")
      moru_add_script_test(${P_PREFIX}_${base} SCRIPT /usr/bin/python3 ARGS ${script} LABELS e2e)
    else()
      moru_add_script_test(${P_PREFIX}_${base} SCRIPT bash ARGS ${script} LABELS e2e)
    endif()
  endforeach()
endfunction()
