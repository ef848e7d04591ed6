# zorvik_go_peer(<target> DIR <dir>)
#
# Builds an independent test peer written in Go (a main package in <dir>) with
# Debian's Go toolchain and Go libraries (GOPATH mode over /usr/share/gocode;
# nothing is downloaded). The binary lands at ${CMAKE_CURRENT_BINARY_DIR}/bin/<target>
# (not beside the target's own name, which Ninja would see as two rules for one path)
# and its path is in the variable <target>_PATH for tests to pass on.
find_program(GO_EXECUTABLE go)
function(zorvik_go_peer target)
  cmake_parse_arguments(G "" "DIR" "" ${ARGN})
  if(NOT GO_EXECUTABLE)
    message(FATAL_ERROR "go is needed to build the test peer ${target} (scripts/deps.sh installs golang-go)")
  endif()
  file(GLOB go_sources CONFIGURE_DEPENDS "${G_DIR}/*.go")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/bin/${target}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/bin"
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=/usr/share/gocode
            GOCACHE=${PROJECT_BINARY_DIR}/gocache GOFLAGS=-buildvcs=false
            ${GO_EXECUTABLE} build -o "${out}" .
    WORKING_DIRECTORY "${G_DIR}"
    DEPENDS ${go_sources}
    COMMENT "Building Go test peer ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${out}")
  set(${target}_PATH "${out}" PARENT_SCOPE)
endfunction()
