# The zips for PCs, in the build folder: zip/ gets the stripped programs and
# the README, debug/ each program's debugging information as NAME.exe.debug.
#   cmake -DOBJCOPY=... -DSTRIP=... -DZIP=... -DDEBUG_ZIP=... -DREADME=...
#         -DPROGRAMS=a.exe;b.exe -P windows_zip.cmake
# strip and objcopy put the time of day into a program's header unless
# told a time: 0, as the linker leaves it (no time stamp), so that the same
# source gives the same bytes.
set(fixedTime ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0)
file(REMOVE_RECURSE zip debug)
file(MAKE_DIRECTORY zip debug)
set(names "")
set(debugNames "")
foreach(program ${PROGRAMS})
  get_filename_component(name ${program} NAME)
  execute_process(COMMAND ${fixedTime} ${OBJCOPY} --only-keep-debug ${program} debug/${name}.debug COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${fixedTime} ${STRIP} --strip-all -o zip/${name} ${program} COMMAND_ERROR_IS_FATAL ANY)
  # The link holds the .debug file's name and checksum, not its folder.
  execute_process(COMMAND ${fixedTime} ${OBJCOPY} --add-gnu-debuglink=${name}.debug ../zip/${name}
                  WORKING_DIRECTORY debug COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND names ${name})
  list(APPEND debugNames ${name}.debug)
endforeach()
file(COPY ${README} DESTINATION zip)
get_filename_component(readme ${README} NAME)
file(REMOVE ${ZIP} ${DEBUG_ZIP})
execute_process(COMMAND zip -q -X ${ZIP} ${names} ${readme} WORKING_DIRECTORY zip COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND zip -q -X ${DEBUG_ZIP} ${debugNames} WORKING_DIRECTORY debug COMMAND_ERROR_IS_FATAL ANY)
