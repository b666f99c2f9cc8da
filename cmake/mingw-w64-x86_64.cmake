# Cross build for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix).
# The "posix" thread model, so that std::thread, std::mutex and
# std::condition_variable are there.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)

# Libraries and packages of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs and the DLL carry the compiler's runtime (libgcc, libstdc++,
# winpthread) inside them, so that they run on a machine without MinGW.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

# Tests run the Windows programs through wine, unless told otherwise: in the
# wine prefix KORVANA_WINE_PREFIX if one is given (the preset gives one in the
# build folder), else the user's own, without wine's debugging messages.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(WINE_PROGRAM wine)
  if(WINE_PROGRAM AND KORVANA_WINE_PREFIX)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env WINEPREFIX=${KORVANA_WINE_PREFIX} WINEDEBUG=-all ${WINE_PROGRAM})
  elseif(WINE_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all ${WINE_PROGRAM})
  endif()
endif()
