# Shared build rules: warnings, sanitizers, one library and one test target per package.

if(TRELK_SANITIZE AND TRELK_TSAN)
  message(FATAL_ERROR "TRELK_SANITIZE and TRELK_TSAN exclude each other: build them in two directories")
endif()
if(TRELK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# ThreadSanitizer: every unit instrumented, since a race is seen only where both sides are.
if(TRELK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # g++ warns that ThreadSanitizer does not model std::atomic_thread_fence, which Asio's handler
  # calls use beside the scheduler's mutex; the mutex is what orders them, and TSan sees it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()

# The linker of every program and library (-fuse-ld=NAME). The test builds take mold, which links
# the large sanitizer programs in about half the default linker's time.
set(TRELK_LINKER "" CACHE STRING "Linker for -fuse-ld (mold, lld); empty for the compiler's default")
if(TRELK_LINKER)
  add_link_options(-fuse-ld=${TRELK_LINKER})
endif()

# Asio picks its handler allocator by a macro of the standard library that is only defined once a
# standard header has been read, so translation units that include Asio first would disagree (one
# allocates with operator new, another frees with free). One fixed choice for every unit.
add_compile_definitions(ASIO_DISABLE_STD_ALIGNED_ALLOC)
# Asio 1.22 looks for clang's old coroutine macro; clang has the standard coroutines that Asio
# already finds for g++ (the fuzz builds use clang).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()

# Asio 1.22 looks for coroutines in clang only with its own C++ library; libstdc++ has them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

# Fuzz builds instrument every library for coverage; the fuzz targets link the fuzzer itself.
if(TRELK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings are errors for our own code only; system headers (Asio, nlohmann, ICU) are exempt.
function(trelk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # Optimising, g++ 12 warns about its own inlined copies of libstdc++'s string and vector code: a
  # string concatenation as an overlapping memcpy, a short vector insert as out of bounds, a
  # std::expected member as uninitialised. Known false positives of that compiler, so in optimised
  # builds -Wrestrict (which guards only restrict-qualified arguments, unused here) is off and the
  # others stay warnings; the sanitizer builds check the real thing at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-Wno-restrict -Wno-error=array-bounds
      -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow>)
  endif()
endfunction()

# Adds every direct child folder of `dir` that has a CMakeLists.txt, so new packages need no
# edit of a shared list.
function(trelk_add_children dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# trelk_library(name [ENGINE|FOUNDATION|APP] SOURCES ... [DEPS ...]): a static library of one package.
# ENGINE marks an engine package: it gets the engine's include roots and is linked into libtrelk.
# FOUNDATION marks a library that every layer above the engine may use: its include root is
# foundation/ (`#include "runtime/..."`).
# APP marks an application library: its include root is app/ (`#include "profiles/..."`).
function(trelk_library name)
  cmake_parse_arguments(A "ENGINE;FOUNDATION;APP" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(A_ENGINE)
    target_link_libraries(${name} PUBLIC trelk_includes)
    set_target_properties(${name} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    set_property(GLOBAL APPEND PROPERTY TRELK_ENGINE_PACKAGES ${name})
  endif()
  if(A_FOUNDATION)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/foundation)
  endif()
  if(A_APP)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/app)
  endif()
  trelk_warnings(${name})
endfunction()

# trelk_test(name SOURCES ... [DEPS ...] [LABELS ...] [LAUNCHER script]): a GoogleTest binary registered
# with CTest. LAUNCHER runs every test process (and the test listing) through that command.
function(trelk_test name)
  cmake_parse_arguments(A "" "LAUNCHER" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  trelk_warnings(${name})
  # The test programs' own sources are most of a sanitizer build's compile time. Unoptimised, and
  # with UBSan's checks compiled as traps (every check stays; its report is the sanitizer's stack of
  # the trapping line instead of a message), they compile in about half the time.
  if(TRELK_QUICK_TEST_COMPILE)
    target_compile_options(${name} PRIVATE -O0)
    if(TRELK_SANITIZE)
      target_compile_options(${name} PRIVATE -fsanitize-undefined-trap-on-error)
    endif()
  endif()
  if(A_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${A_LAUNCHER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit;${A_LABELS}")
endfunction()

# The engine library's installed folder: a private one under the library folder, since only our
# programs load it, and they find it through their run path.
set(TRELK_INSTALL_ENGINE_DIR ${CMAKE_INSTALL_LIBDIR}/trelk-proxy)

# trelk_install_program(target destination component): installs a program that links libtrelk, finding the
# library in its installed tree whatever the prefix, without the loader's cache.
function(trelk_install_program target destination component)
  file(RELATIVE_PATH to_engine ${CMAKE_INSTALL_PREFIX}/${destination} ${CMAKE_INSTALL_PREFIX}/${TRELK_INSTALL_ENGINE_DIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_engine}")
  install(TARGETS ${target} RUNTIME DESTINATION ${destination} COMPONENT ${component})
  trelk_install_strip_comments(${target} ${destination} ${component})
endfunction()

# trelk_install_strip_comments(target destination component): a stripped installation (the package's)
# also drops the sections that name the compiler and the linker (.comment, .note), as Debian strips
# its packages' programs.
function(trelk_install_strip_comments target destination component)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT ${component})
endfunction()

# trelk_install_manual(page component): installs the manual page `page` (a file named NAME.SECTION
# beside the rules) compressed, as manual pages are installed, in its section's folder. Its target
# is listed in the global property TRELK_MANUALS for the installation's test.
function(trelk_install_manual page component)
  string(REGEX MATCH "[1-8]$" section ${page})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  trelk_compressed(${CMAKE_CURRENT_SOURCE_DIR}/${page} ${compressed})
  add_custom_target(trelk_manual_${page} ALL DEPENDS ${compressed})
  set_property(GLOBAL APPEND PROPERTY TRELK_MANUALS trelk_manual_${page})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# trelk_compressed(source output): a rule that makes `output` from `source` with gzip at its
# strongest and without the name and time stamp, so the same text makes the same file.
function(trelk_compressed source output)
  add_custom_command(OUTPUT ${output} COMMAND gzip -9nc ${source} > ${output} DEPENDS ${source} VERBATIM)
endfunction()
