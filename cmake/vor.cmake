# Helpers shared by every directory of the project.
#
# vor_test(NAME SOURCES a.cpp ... [LIBS lib ...] [LABELS l ...] [TSAN] [TIMEOUT s] [NO_ASAN])
#   A GoogleTest binary registered with CTest as one test.  Every test runs in the
#   normal and in the ASan+UBSan build; TSAN also runs it in the ThreadSanitizer build
#   (only TSAN tests are built there).  NO_ASAN keeps a test out of the sanitizer build
#   (for tests that measure or that the sanitizers cannot run).
#   Label "root" marks tests that need root (network or mount namespaces).
#
# vor_fuzz(NAME SOURCES a.cpp ... [LIBS lib ...] [SECONDS s] [CORPUS dir] [DICT file])
#   A libFuzzer target, built only in the VOR_FUZZ configuration (clang), run by CTest
#   for a bounded time under ASan+UBSan, stopping at the first error of either.  CORPUS is
#   a folder of valid inputs kept in the tree (read as seeds, never written: new inputs go
#   to a folder in the build tree), DICT a libFuzzer dictionary of the format's tokens.
#
# vor_bench(NAME SOURCES a.cpp ... [LIBS lib ...])
#   A benchmark program, built only with VOR_BENCH (in the release configuration).

if(NOT TARGET vor_tsan_tests)
  add_custom_target(vor_tsan_tests)
  add_custom_target(vor_fuzz_tests)
endif()

function(vor_test name)
  cmake_parse_arguments(T "TSAN;NO_ASAN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(VOR_FUZZ)
    return()
  endif()
  if(VOR_SANITIZE STREQUAL "tsan" AND NOT T_TSAN)
    return()
  endif()
  if(VOR_SANITIZE STREQUAL "asan" AND T_NO_ASAN)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "VOR_SOURCE_DIR=${PROJECT_SOURCE_DIR};VOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(T_TSAN)
    add_dependencies(vor_tsan_tests ${name})
  endif()
endfunction()

function(vor_fuzz name)
  cmake_parse_arguments(F "" "SECONDS;CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT VOR_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 30)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} -fsanitize=fuzzer)
  set(args -max_total_time=${F_SECONDS} -print_final_stats=1)
  if(F_DICT)
    get_filename_component(F_DICT ${F_DICT} ABSOLUTE)
    list(APPEND args -dict=${F_DICT})
  endif()
  if(F_CORPUS)
    get_filename_component(F_CORPUS ${F_CORPUS} ABSOLUTE)
    set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    file(MAKE_DIRECTORY ${found})
    list(APPEND args ${found} ${F_CORPUS})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS fuzz
    ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  add_dependencies(vor_fuzz_tests ${name})
endfunction()

function(vor_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VOR_BENCH OR VOR_FUZZ OR NOT VOR_SANITIZE STREQUAL "")
    return()
  endif()
  find_package(benchmark QUIET)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
endfunction()

# vor_glob_tests(ROOT dir LIBS lib ...)
#   Every tests/<name>_test.cpp below ROOT (at any depth) becomes the test binary
#   <name>_test, so that adding a test never needs a CMake edit.  Names are global to the
#   project: prefix them with the module (netplan_render_test, not render_test).  A file named *_tsan_test.cpp also runs under
#   ThreadSanitizer.  Files in tests/ that do not end in _test.cpp are shared helpers
#   linked into every test binary of that folder.
function(vor_glob_tests)
  cmake_parse_arguments(G "" "ROOT" "LIBS" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${G_ROOT}/*_test.cpp)
  list(FILTER files INCLUDE REGEX "/tests/[^/]+_test\\.cpp$")
  foreach(f ${files})
    get_filename_component(stem ${f} NAME_WE)
    get_filename_component(tdir ${f} DIRECTORY)
    file(GLOB helpers CONFIGURE_DEPENDS ${tdir}/*.cpp)
    list(FILTER helpers EXCLUDE REGEX "_test\\.cpp$")
    set(flags "")
    if(stem MATCHES "_tsan_test$")
      set(flags TSAN)
    endif()
    vor_test(${stem} SOURCES ${f} ${helpers} LIBS ${G_LIBS} ${flags})
  endforeach()
endfunction()

# vor_glob_library(NAME name ROOT dir [LIBS ...] [INCLUDES ...])
#   A static library of every .c/.cpp below ROOT except tests/, bench/, fuzz/ and files
#   named *_main.cpp (program entry points).
function(vor_glob_library)
  cmake_parse_arguments(L "" "NAME;ROOT" "LIBS;INCLUDES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${L_ROOT}/*.cpp ${L_ROOT}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/(tests|bench|fuzz|bpf)/|_main\\.cpp$|\\.bpf\\.c$")
  if(NOT srcs)
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${L_INCLUDES})
    target_link_libraries(${L_NAME} INTERFACE ${L_LIBS} Threads::Threads)
    return()
  endif()
  add_library(${L_NAME} STATIC ${srcs})
  target_include_directories(${L_NAME} PUBLIC ${L_INCLUDES})
  target_link_libraries(${L_NAME} PUBLIC ${L_LIBS} Threads::Threads)
endfunction()
