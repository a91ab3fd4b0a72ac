# Compiler, linker and cache settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers and ccache get along only with these sloppiness
  # settings; they must reach each compile, not just this configure step.
  # Paths are hashed relative to the tree, so that a fresh clone elsewhere
  # finds what an earlier one compiled; and the cache holds a normal and a
  # sanitizer build at once (the default 5 GB held barely one).
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=16G ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 at -O2 and above reports impossible sizes for "literal" + std::string
  # concatenations inside libstdc++ (a known false positive) ...
  add_compile_options(-Wno-stringop-overflow)
  # ... takes the allocator of coroutine frames, once inlined, for a new/delete
  # mismatch, and sees overlapping copies in std::string appends.
  add_compile_options(-Wno-mismatched-new-delete -Wno-restrict)
  # At -O3 the same string code also trips the array bounds check.
  add_compile_options($<$<CONFIG:Release>:-Wno-array-bounds>)
endif()
# Asio's coroutine support and our own awaitables
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
# Asio keeps a few recycled blocks per thread for its operations; the default
# of two is too few for a loop with many in flight. It changes a per-thread
# structure: every unit must agree.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
# Coroutine frames go to the general allocator, whose per-thread caches keep
# every size: a loop holds the frames of many requests at once, and Asio's
# few slots (of frames up to a kilobyte only) missed most of them, each miss
# a scan of the slots, an eviction and an unsized free.
add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)

if(FERNI_SANITIZE)
  # Line tables are all a sanitizer report needs; full debug information made
  # this build twice the size of the normal one on disk and slowed its links.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

# Profile-guided builds: "generate" makes a training binary that writes its
# profile into FERNI_PGO_DIR when it exits; "use" builds from that profile, so
# the hot request paths are laid out together and cold code moves aside.
set(FERNI_PGO "" CACHE STRING "Profile-guided build: empty, generate or use")
set(FERNI_PGO_DIR "${CMAKE_BINARY_DIR}/pgo-profile" CACHE PATH "Where the training profile is kept")
if(FERNI_PGO STREQUAL "generate")
  add_compile_options(-fprofile-generate=${FERNI_PGO_DIR} -fprofile-update=atomic
                      -fprofile-prefix-path=${CMAKE_BINARY_DIR})
  # The exit path calls the profile writer through a weak reference, which
  # alone would not pull it out of libgcov.
  add_link_options(-fprofile-generate=${FERNI_PGO_DIR} -Wl,--undefined=__gcov_dump)
elseif(FERNI_PGO STREQUAL "use")
  # Code the training never reached keeps its normal optimisation; a function
  # changed since the training just goes without its profile.
  add_compile_options(-fprofile-use=${FERNI_PGO_DIR} -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                      -fprofile-partial-training -Wno-missing-profile
                      -Wno-coverage-mismatch)
  # Link-time optimisation on top: the hot road crosses many units. Code is
  # compiled again at link time, so the link needs the compile's warning
  # settings; and coroutine frames name their temporaries per unit, which the
  # ODR check takes for different types.
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
  add_link_options(-Wno-odr)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_link_options(-Wno-stringop-overflow -Wno-mismatched-new-delete -Wno-restrict -Wno-array-bounds)
  endif()
elseif(NOT FERNI_PGO STREQUAL "")
  message(FATAL_ERROR "FERNI_PGO must be empty, generate or use, not '${FERNI_PGO}'")
endif()

# Everything is multithreaded; set -pthread everywhere so that every target
# (and the precompiled headers) sees the same _REENTRANT definition.
set(THREADS_PREFER_PTHREAD_FLAG ON)
add_compile_options(-pthread)
