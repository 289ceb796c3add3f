# The fuzzers: fuzz/<name>_fuzzer.cpp, one per parser, each with a starting corpus in
# fuzz/corpus/<name>/.
#
# TICTACTOE_FUZZ (clang only) builds each as the libFuzzer executable <name>_fuzzer, with every
# target of the project instrumented for libFuzzer, ASan and UBSan. TICTACTOE_TESTS builds, from
# the same source and with any compiler, <name>_replay, which runs the fuzzer once over each
# file of its corpus, and registers it as the CTest test fuzz_<name>: the starting inputs, regression
# inputs included, replay in the ordinary test run.
#
# This list is the only one: a fuzz build writes it, one name a line, into fuzzers.txt in its
# build directory, and its target `fuzzers` builds them all (.ci/run reads and builds them so).
set(TICTACTOE_FUZZERS question sniff path flags session)

if(TICTACTOE_FUZZ OR TICTACTOE_TESTS)
  add_library(fuzz_support STATIC fuzz/responses.cpp)
  target_link_libraries(fuzz_support PUBLIC bot server)
endif()

foreach(name IN LISTS TICTACTOE_FUZZERS)
  set(source fuzz/${name}_fuzzer.cpp)
  if(TICTACTOE_FUZZ)
    add_executable(${name}_fuzzer ${source})
    target_link_libraries(${name}_fuzzer PRIVATE fuzz_support)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  endif()
  if(TICTACTOE_TESTS)
    add_executable(${name}_replay ${source} fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE fuzz_support)
    set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    add_test(NAME fuzz_${name} COMMAND ${name}_replay ${corpus} WORKING_DIRECTORY ${corpus})
  endif()
endforeach()

if(TICTACTOE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TICTACTOE_FUZZ needs clang, e.g. -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  list(TRANSFORM TICTACTOE_FUZZERS APPEND _fuzzer OUTPUT_VARIABLE fuzzer_targets)
  add_custom_target(fuzzers)
  add_dependencies(fuzzers ${fuzzer_targets})
  list(JOIN TICTACTOE_FUZZERS "\n" fuzzer_lines)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzzers.txt "${fuzzer_lines}\n")
  get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                             -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
    endif()
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    endif()
  endforeach()
endif()
