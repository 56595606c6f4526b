# Installs the library into a fresh prefix, then configures, builds and runs a consumer of it.
file(REMOVE_RECURSE ${WORK_DIR})
include(${SOURCE_DIR}/cmake/CheckSteps.cmake)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix --component dev)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/ravenquill_api/tests/install_consumer -B ${WORK_DIR}/build
    -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
expect("${last_output}" "^Bearer https:// école" "the consumer's output")
