# libFuzzer targets, built beside the tests in the asan preset (clang, AddressSanitizer and
# UBSan).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz targets need clang (the asan preset uses clang++-14).")
endif()

# ravenquill_add_fuzzer(NAME DICTIONARY LIBRARIES...) builds NAME from NAME.cpp beside the
# calling CMakeLists.txt; scripts/fuzz runs it with fuzz/dictionaries/DICTIONARY.dict (or none
# for "-") and the seeds fuzz/make_seeds.py writes for NAME.
function(ravenquill_add_fuzzer name dictionary)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  file(APPEND ${PROJECT_BINARY_DIR}/fuzzers.txt "${name} ${dictionary}\n")
endfunction()

# Coverage for the fuzzers in the code they feed. The tests link the same libraries without
# libFuzzer: the sanitizer runtime answers the coverage hooks for them.
function(ravenquill_instrument_for_fuzzing)
  foreach(library IN LISTS ARGN)
    target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
endfunction()
