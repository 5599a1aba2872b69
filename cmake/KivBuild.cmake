# Build conventions shared by every package: warnings, sanitizers, fuzzing,
# and the kiv_package() helper that turns a package folder into a library,
# its test executable and its fuzz targets.

set(KIV_WARNINGS -Wall -Wextra -Wpedantic)
if(KIV_WERROR)
  list(APPEND KIV_WARNINGS -Werror)
endif()

if(KIV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KIV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIV_FUZZ needs clang (CXX=clang++-16)")
  endif()
  # libstdc++ 12 hides std::expected from clang unless the concepts level
  # reads as C++20-complete, which clang 16 implements for what <expected> uses.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L
                      -fsanitize=fuzzer-no-link,address)
  add_link_options(-fsanitize=address)
endif()

set(KIV_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)

# kiv_package(<name> [DEPS <public deps>...] [PRIVATE_DEPS <deps>...] [EXCLUDE <src files>...])
#
# <name>/src/**/*.cpp        -> static library <name>
# <name>/include             -> its public headers (kiv/<pkg>/...)
# <name>/tests/*_test.cpp    -> executable <name>-tests, one ctest per test, label <name>
# <name>/fuzz/<x>_fuzz.cpp   -> libFuzzer target fuzz-<x> (KIV_FUZZ) or a replay test of
#                               fuzz/corpus/<x>/ under the normal build, label <name>
function(kiv_package name)
  cmake_parse_arguments(P "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(ex IN LISTS P_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()

  if(KIV_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(tests)
      add_executable(${name}-tests ${tests})
      target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}-tests PRIVATE ${name} ${P_PRIVATE_DEPS} kiv-test-support
                            GTest::gmock_main)
      target_compile_options(${name}-tests PRIVATE ${KIV_WARNINGS})
      gtest_discover_tests(${name}-tests
        TEST_PREFIX "${name}."
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${name} TIMEOUT 300)
    endif()
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(f IN LISTS fuzzers)
    get_filename_component(base ${f} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" target ${base})
    if(KIV_FUZZ)
      add_executable(fuzz-${target} ${f})
      target_link_libraries(fuzz-${target} PRIVATE ${name} ${P_PRIVATE_DEPS})
      target_include_directories(fuzz-${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_options(fuzz-${target} PRIVATE -fsanitize=fuzzer)
    elseif(KIV_TESTS)
      add_executable(replay-${target} ${f} ${KIV_FUZZ_REPLAY_MAIN})
      target_link_libraries(replay-${target} PRIVATE ${name} ${P_PRIVATE_DEPS})
      target_include_directories(replay-${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_compile_options(replay-${target} PRIVATE ${KIV_WARNINGS})
      add_test(NAME ${name}.fuzz.${target}
               COMMAND replay-${target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target})
      set_tests_properties(${name}.fuzz.${target} PROPERTIES LABELS "${name};fuzz" TIMEOUT 300)
    endif()
  endforeach()
endfunction()

# kiv_test_program(<test target> <program> <source> <define> <libs>...)
#
# Builds a helper program that the tests of <test target> start as a second
# process, and hands its path to them as the string macro <define>.
function(kiv_test_program tests program source define)
  add_executable(${program} ${source})
  target_link_libraries(${program} PRIVATE ${ARGN})
  target_compile_options(${program} PRIVATE ${KIV_WARNINGS})
  target_compile_definitions(${tests} PRIVATE ${define}="$<TARGET_FILE:${program}>")
  add_dependencies(${tests} ${program})
endfunction()
