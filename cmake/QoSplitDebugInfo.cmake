# qo_split_debug_info(<target>): in a Release build, moves the target's debug
# information into <file>.debug beside it, strips the file and links the two
# (a .gnu_debuglink section: the debug file's name and checksum), so that
# debuggers find the information next to the released library.
option(QO_SPLIT_DEBUG_INFO "Release builds: strip the plug-in, debug information in a file beside it" ON)

function(qo_split_debug_info target)
  if(NOT QO_SPLIT_DEBUG_INFO OR NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
    message(FATAL_ERROR "qo_split_debug_info: objcopy and strip are needed (CMAKE_OBJCOPY, CMAKE_STRIP)")
  endif()
  set(file $<TARGET_FILE:${target}>)
  # The tools write the time into a PE header they rewrite unless given one:
  # the linker writes none (0), and so do they.
  set(tool ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${tool} ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
    COMMAND ${tool} ${CMAKE_STRIP} --strip-debug --strip-unneeded ${file}
    COMMAND ${tool} ${CMAKE_OBJCOPY} --add-gnu-debuglink=${file}.debug ${file}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Debug information of ${target} into $<TARGET_FILE_NAME:${target}>.debug; stripping"
    VERBATIM)
endfunction()
