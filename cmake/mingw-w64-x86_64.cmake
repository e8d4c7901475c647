# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (scripts/build-win.sh uses it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TQ_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TQ_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TQ_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${TQ_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${TQ_MINGW_TRIPLET}-dlltool)

# Headers and libraries come from the mingw-w64 tree only; build tools from the machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TQ_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
