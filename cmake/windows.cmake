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

foreach(dir log engine os/host os/dos os/os2 platform/dos platform/os2 console platform/windows windows
            tests/win32)
  add_subdirectory(${dir})
endforeach()

# The zip for PCs: the three programs and how to use them.
set(TARVEL_ZIP ${CMAKE_BINARY_DIR}/tarvel-${PROJECT_VERSION}-win64.zip)
add_custom_command(
  OUTPUT ${TARVEL_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf zip
  COMMAND ${CMAKE_COMMAND} -E make_directory zip
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:TarvelD> $<TARGET_FILE:TarvelO> $<TARGET_FILE:TarvelW>
          ${CMAKE_SOURCE_DIR}/packaging/windows/README-WINDOWS.txt zip/
  COMMAND ${CMAKE_COMMAND} -E rm -f ${TARVEL_ZIP}
  COMMAND ${CMAKE_COMMAND} -E chdir zip zip -q -X ${TARVEL_ZIP} TarvelD.exe TarvelO.exe TarvelW.exe README-WINDOWS.txt
  DEPENDS TarvelD TarvelO TarvelW ${CMAKE_SOURCE_DIR}/packaging/windows/README-WINDOWS.txt
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Zipping the Windows programs"
  VERBATIM)
add_custom_target(tarvel_zip ALL DEPENDS ${TARVEL_ZIP})
