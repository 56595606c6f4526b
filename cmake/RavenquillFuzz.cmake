# libFuzzer targets (the fuzz preset: clang with -fsanitize=fuzzer-no-link, ASan and UBSan).
# ravenquill_add_fuzzer(NAME DICTIONARY LIBRARIES...) builds NAME from NAME.cpp beside the
# calling CMakeLists.txt; scripts/fuzz runs it with fuzz/dictionaries/DICTIONARY.dict (or none
# for "-") and the seeds fuzz/make_seeds.py writes for NAME.
function(ravenquill_add_fuzzer name dictionary)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  file(APPEND ${PROJECT_BINARY_DIR}/fuzzers.txt "${name} ${dictionary}\n")
endfunction()
