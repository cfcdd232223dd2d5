# Cross build for 64-bit ARM Linux (a Raspberry Pi 3, 4 or 5 on a 64-bit
# system) with Debian's g++-aarch64-linux-gnu and the libraries of Debian's
# arm64 architecture (dpkg --add-architecture arm64; scripts/cross-arm64).
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The compiler names the multiarch directory (/usr/lib/aarch64-linux-gnu)
# where the arm64 packages put their libraries and CMake files; the headers
# in /usr/include are shared by the architectures.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# pkg-config reads the arm64 .pc files only, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# ctest, and the test discovery at build time, run the test programs under
# qemu's user-mode emulation; the arm64 loader and libraries are found at
# their multiarch places.
find_program(PURGEX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PURGEX_QEMU_AARCH64})
