# Unit tests sit beside their code; each directory hands its test sources to
# pelorin_add_tests(), and tests/CMakeLists.txt links them all into one binary.
function(pelorin_add_tests)
  foreach(source ${ARGN})
    set_property(GLOBAL APPEND PROPERTY PELORIN_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  endforeach()
endfunction()
