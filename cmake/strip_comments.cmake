# Run by CPack after it has installed into its staging directory: removes
# the compilers' .comment and .note.comment sections from the installed
# programs, which a plain strip keeps (as Debian's own packages do).
file(GLOB_RECURSE installed LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file ${installed})
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND "${CPACK_CHRONFOLD_OBJCOPY}" --remove-section=.comment
                            --remove-section=.note.comment "${file}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${CPACK_CHRONFOLD_OBJCOPY} failed on ${file}")
    endif()
  endif()
endforeach()
