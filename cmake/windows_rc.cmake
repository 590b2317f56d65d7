# TarvelW's resource script for windres: the very script the Linux build
# compiles, after the Windows header that defines its style names, with its
# icon as the .ico file made from the text icon.
#   cmake -DRC=tarvelw.rc -DICO=tarvelw.ico -DOUT=tarvelw-win32.rc -P windows_rc.cmake
file(READ "${RC}" script)
if(NOT script MATCHES "\"tarvelw.icon\"")
  message(FATAL_ERROR "${RC}: no ICON \"tarvelw.icon\" to point at ${ICO}")
endif()
string(REPLACE "\"tarvelw.icon\"" "\"${ICO}\"" script "${script}")
file(WRITE "${OUT}" "#include <windows.h>\n${script}")
