# Steps for the checks that tests run as `cmake -P` scripts.

# Runs a command that must succeed; its output (both streams) is left in `last_output`.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGV} failed:\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# Fails, naming `what`, unless `text` matches the regular expression `pattern`.
function(expect text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: no match for ${pattern} in:\n${text}")
  endif()
endfunction()
