# The compiler cache and the linker every build uses, when the machine has them.
#
# ccache keeps its objects outside the clone (its own default, ~/.cache/ccache), so they
# survive a fresh clone and serve every clone on the machine: paths under the source tree
# are hashed relative to it (CCACHE_BASEDIR) and the build directory is left out of the
# hash (CCACHE_NOHASHDIR), so a clone at another path still hits. A launcher already
# chosen on the command line or in the environment is kept. QUORVEL_CCACHE=OFF turns it off.
option(QUORVEL_CCACHE "Compile through ccache when it is installed" ON)
find_program(QUORVEL_CCACHE_PROGRAM ccache)
if(QUORVEL_CCACHE AND QUORVEL_CCACHE_PROGRAM)
  foreach(language C CXX)
    if(NOT CMAKE_${language}_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_${language}_COMPILER_LAUNCHER})
      set(CMAKE_${language}_COMPILER_LAUNCHER
          env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1 ${QUORVEL_CCACHE_PROGRAM})
    endif()
  endforeach()
endif()

# LLVM's linker: several times faster than the default one on the sanitizer builds' large
# executables, for GCC and Clang alike.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QUORVEL_HAS_LLD)
if(QUORVEL_HAS_LLD)
  add_link_options(-fuse-ld=lld)
endif()
