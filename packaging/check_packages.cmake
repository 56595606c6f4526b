# Makes the Debian packages of a build, checks what each holds and needs, then unpacks them and
# uses them as a user would: runs the programs, and builds a program of its own against the
# library through pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})

include(${SOURCE_DIR}/cmake/CheckSteps.cmake)

run(cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/packages)

# package -> files it must hold; dependencies it must declare
set(dev_files "usr/include/ravenquill_api/ravenquill_api.hpp" "usr/lib[^ ]*/libravenquill_api.a"
    "usr/lib[^ ]*/cmake/ravenquill_api/ravenquill_apiConfig.cmake"
    "usr/lib[^ ]*/pkgconfig/ravenquill_api.pc"
    "usr/share/doc/libravenquill-api-dev/html/index.html"
    "usr/share/doc/libravenquill-api-dev/html/classravenquill_1_1PreFilledForm.html")
set(dev_needs "libcurl4-openssl-dev" "libsimdjson-dev" "nlohmann-json3-dev")
set(cli_files "usr/bin/ravenquill-prefill\n" "usr/share/man/man1/ravenquill-prefill.1")
set(cli_needs "libcurl4" "libminizip1" "ravenquill-xls-reader")
set(entries_files "usr/bin/ravenquill-entries\n" "usr/share/man/man1/ravenquill-entries.1")
set(entries_needs "libcurl4" "libminizip1" "libsqlite3-0" "libmicrohttpd12")
set(app_files "usr/bin/ravenquill-prefill-app" "usr/share/applications/ravenquill-prefill-app.desktop"
    "usr/share/icons/hicolor/scalable/apps/ravenquill-prefill-app.svg"
    "usr/share/icons/hicolor/48x48/apps/ravenquill-prefill-app.png"
    "usr/share/icons/hicolor/256x256/apps/ravenquill-prefill-app.png")
set(app_needs "libqt6widgets6" "libqt6keychain1" "ravenquill-xls-reader")
set(xls_files "usr/libexec/ravenquill/ravenquill-xls-reader\n")
set(xls_needs "libfreexl1" "libseccomp2")
set(sandbox_files "usr/bin/ravenquill-sandbox" "usr/share/man/man1/ravenquill-sandbox.1")
set(sandbox_needs "libcairo2" "fonts-dejavu-core")
set(packages dev libravenquill-api-dev cli ravenquill-prefill entries ravenquill-entries
    app ravenquill-prefill-app
    sandbox ravenquill-sandbox xls ravenquill-xls-reader)

file(GLOB made ${WORK_DIR}/packages/*.deb)
list(LENGTH made made_count)
if(NOT made_count EQUAL 6)
  message(FATAL_ERROR "expected 6 packages, made: ${made}")
endif()
while(packages)
  list(POP_FRONT packages component name)
  file(GLOB deb ${WORK_DIR}/packages/${name}_*.deb)
  if(NOT deb)
    message(FATAL_ERROR "no package ${name} among ${made}")
  endif()
  run(dpkg-deb --contents ${deb})
  set(contents "${last_output}")
  foreach(file IN LISTS ${component}_files)
    expect("${contents}" " \\./${file}" "${name}'s files")
  endforeach()
  # Nothing of the build's own (tests, benchmarks, fuzzers) goes out.
  if(contents MATCHES "(_tests?|_bench|_timing|_fuzz)[^\n]*\n")
    message(FATAL_ERROR "${name} holds files of the build's own:\n${contents}")
  endif()
  run(dpkg-deb --field ${deb} Depends)
  foreach(need IN LISTS ${component}_needs)
    expect("${last_output}" "(^|[ ,])${need}([ ,(]|$)" "${name}'s dependencies")
  endforeach()
  run(dpkg-deb --extract ${deb} ${WORK_DIR}/root)
endwhile()

set(root ${WORK_DIR}/root)
run(${root}/usr/bin/ravenquill-prefill --help)
expect("${last_output}" "--form" "ravenquill-prefill --help")
# It reads an .xls workbook through the reader its package depends on (usr/libexec): the column
# it names is the sheet's, read before any request.
file(WRITE ${WORK_DIR}/make_xls.py
  "import sys, xlwt\nbook = xlwt.Workbook()\nbook.add_sheet('s').write(0, 0, 'Name')\nbook.save(sys.argv[1])\n")
run(/usr/bin/python3 ${WORK_DIR}/make_xls.py ${WORK_DIR}/people.xls)
execute_process(COMMAND ${CMAKE_COMMAND} -E env RAVENQUILL_API_KEY=unused
    ${root}/usr/bin/ravenquill-prefill ${WORK_DIR}/people.xls --form signup --account-id RQA-1
    --check --readonly Nope
  OUTPUT_VARIABLE out ERROR_VARIABLE out)
expect("${out}" "the sheet has no such column \\(it has 'Name'\\)" "ravenquill-prefill on an .xls")
run(${root}/usr/bin/ravenquill-entries --help)
expect("${last_output}" "export FORM --from DATE" "ravenquill-entries --help")
expect("${last_output}" "sync FORM --db FILE" "ravenquill-entries --help")
expect("${last_output}" "listen --db FILE" "ravenquill-entries --help")
file(READ ${root}/usr/share/man/man1/ravenquill-entries.1 page)
expect("${page}" "\\.TH RAVENQUILL-ENTRIES \"1\"[^\n]*${VERSION}" "the entries manual page's title")
expect("${page}" "\nsync FORM " "the entries manual page's commands")
expect("${page}" "\nlisten " "the entries manual page's commands")
run(${root}/usr/bin/ravenquill-sandbox --version)
expect("${last_output}" "^ravenquill-sandbox ${VERSION}\n$" "ravenquill-sandbox --version")
file(READ ${root}/usr/share/man/man1/ravenquill-prefill.1 page)
expect("${page}" "\\.TH RAVENQUILL-PREFILL \"1\"[^\n]*${VERSION}" "the manual page's title")
expect("${page}" "all\\\\-readonly" "the manual page's options")
find_program(desktop_file_validate desktop-file-validate)
if(desktop_file_validate)
  run(${desktop_file_validate} ${root}/usr/share/applications/ravenquill-prefill-app.desktop)
endif()
# The menu entry names the icon that the package installs in the icon theme, at every size.
file(READ ${root}/usr/share/applications/ravenquill-prefill-app.desktop entry)
expect("${entry}" "\nIcon=ravenquill-prefill-app\n" "the menu entry's icon")
foreach(size IN ITEMS 16 24 32 48 64 128 256)
  set(png ${root}/usr/share/icons/hicolor/${size}x${size}/apps/ravenquill-prefill-app.png)
  file(READ ${png} header LIMIT 24 HEX)
  # The PNG signature, then the IHDR chunk's width and height.
  string(SUBSTRING "${header}" 32 16 dimensions)
  math(EXPR expected_width "${size}" OUTPUT_FORMAT HEXADECIMAL)
  string(REPLACE "0x" "" hex "${expected_width}")
  string(LENGTH "${hex}" digits)
  math(EXPR padding "8 - ${digits}")
  string(REPEAT "0" ${padding} zeros)
  expect("${header}" "^89504e470d0a1a0a" "the ${size} pixel icon is a PNG")
  expect("${dimensions}" "^${zeros}${hex}${zeros}${hex}$" "the ${size} pixel icon's size")
endforeach()

# A program of its own, built against the unpacked library with pkg-config alone.
file(GLOB pc_file ${root}/usr/lib*/pkgconfig/ravenquill_api.pc ${root}/usr/lib/*/pkgconfig/ravenquill_api.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} pkg-config --cflags --libs ravenquill_api)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
expect("${flags}" "${root}" "pkg-config flags point into the unpacked package")
run(${CXX} -std=c++20 ${SOURCE_DIR}/ravenquill_api/tests/install_consumer/main.cpp ${flags}
    -o ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer)
expect("${last_output}" "^Bearer https:// école" "the consumer's output")
# An example, built the same way: pkg-config alone.
run(${CXX} -std=c++20 ${SOURCE_DIR}/examples/prefilled_url.cpp ${flags} -o ${WORK_DIR}/prefilled_url)
execute_process(COMMAND ${WORK_DIR}/prefilled_url RESULT_VARIABLE status
  OUTPUT_VARIABLE out ERROR_VARIABLE out)
expect("${status}:${out}" "^2:usage: prefilled_url SERVICE_URL" "the example built with pkg-config")

# The same example built as a user's CMake project builds it, with find_package against the
# unpacked package: its headers, CMake package and archive are enough.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/standalone -B ${WORK_DIR}/standalone -G Ninja
    -DCMAKE_PREFIX_PATH=${root}/usr -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/standalone)
execute_process(COMMAND ${WORK_DIR}/standalone/prefilled_url RESULT_VARIABLE status
  OUTPUT_VARIABLE out ERROR_VARIABLE out)
expect("${status}:${out}" "^2:usage: prefilled_url SERVICE_URL" "the standalone example's usage")
