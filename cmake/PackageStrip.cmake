# Run by CPack on its staging tree before it builds the package (CPACK_PRE_BUILD_SCRIPTS):
# CPack's strip keeps the compiler's .comment section, which Debian's own packaging removes.
file(GLOB programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(program ${programs})
  execute_process(COMMAND objcopy --remove-section=.comment "${program}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy could not remove .comment from ${program}")
  endif()
endforeach()
