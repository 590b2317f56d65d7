# The Windows build: TarvelD.exe and TarvelO.exe (console programs) and
# TarvelW.exe (a windowed program) from the same source, the host layer's
# Win32 implementation under them, their tests (run under Wine from the
# Linux build's tests) and the zip for PCs.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wformat -Werror=format-security)
# Windows 7 and later; ANSI names for the windowed program's calls.
# localtime_r and gmtime_r, which the C runtime has as localtime_s.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# The version the programs show and write, from project() alone (windres
# gets its script with the version already filled in).
add_compile_definitions($<$<COMPILE_LANGUAGE:CXX>:TARVEL_VERSION="${PROJECT_VERSION}">)

include_directories(${CMAKE_SOURCE_DIR})

# The same source gives the same programs, whichever folders it was built
# in: the source and build folders' paths are mapped to fixed names (the
# build folder last, as it may lie inside the source), and the linker puts
# no time stamp into the headers.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=tarvel -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
add_link_options(-Wl,--no-insert-timestamp)

# The icon the console programs show in Explorer and on the task bar:
# TarvelW's, made once at configure time from its text form.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TARVEL_ICO ${CMAKE_BINARY_DIR}/tarvel.ico)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/windows/tarvelw.icon
                                                                ${CMAKE_SOURCE_DIR}/cmake/icon_to_ico.py)
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/icon_to_ico.py
                        ${CMAKE_SOURCE_DIR}/windows/tarvelw.icon ${TARVEL_ICO} COMMAND_ERROR_IS_FATAL ANY)

# tarvel_program_resources(TARGET DESCRIPTION DPI_AWARE WITH_ICON): the
# version resource, the manifest and (WITH_ICON) the icon of one program.
function(tarvel_program_resources target description dpiAware withIcon)
  set(NAME ${target})
  set(DESCRIPTION "${description}")
  set(VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},0,0")
  set(VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0.0")
  if(dpiAware)
    set(DPI_AWARE "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">
    <windowsSettings>
      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>
    </windowsSettings>
  </application>
")
  else()
    set(DPI_AWARE "")
  endif()
  set(MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  if(withIcon)
    set(ICON_LINE "1 ICON \"${TARVEL_ICO}\"")
  else()
    set(ICON_LINE "")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.manifest.in ${MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}-program.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}-program.rc)
endfunction()

foreach(dir log engine os/host os/dos os/os2 platform/dos platform/os2 console platform/windows windows
            tools/verdict tools/tarvelj tests/win32)
  add_subdirectory(${dir})
endforeach()

# The zip for PCs: the three programs and the judge of their logs, stripped of their debugging
# information, and how to use them; the debugging information goes into a
# zip of its own (each program names its .debug file, so a debugger beside
# both finds it).
set(TARVEL_ZIP ${CMAKE_BINARY_DIR}/tarvel-${PROJECT_VERSION}-win64.zip)
set(TARVEL_DEBUG_ZIP ${CMAKE_BINARY_DIR}/tarvel-${PROJECT_VERSION}-win64-debug.zip)
# The README as Notepad reads it: CR LF, with the version filled in.
set(TARVEL_README ${CMAKE_BINARY_DIR}/README-WINDOWS.txt)
configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/README-WINDOWS.txt ${TARVEL_README} @ONLY NEWLINE_STYLE CRLF)
add_custom_command(
  OUTPUT ${TARVEL_ZIP} ${TARVEL_DEBUG_ZIP}
  COMMAND ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DSTRIP=${CMAKE_STRIP} -DZIP=${TARVEL_ZIP}
          -DDEBUG_ZIP=${TARVEL_DEBUG_ZIP} -DREADME=${TARVEL_README}
          "-DPROGRAMS=$<TARGET_FILE:TarvelD>;$<TARGET_FILE:TarvelO>;$<TARGET_FILE:TarvelW>;$<TARGET_FILE:TarvelJ>"
          -P ${CMAKE_SOURCE_DIR}/cmake/windows_zip.cmake
  DEPENDS TarvelD TarvelO TarvelW TarvelJ ${TARVEL_README} ${CMAKE_SOURCE_DIR}/cmake/windows_zip.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Zipping the Windows programs and their debugging information"
  VERBATIM)
add_custom_target(tarvel_zip ALL DEPENDS ${TARVEL_ZIP} ${TARVEL_DEBUG_ZIP})
