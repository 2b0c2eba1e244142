# Warnings, sanitizers and visibility shared by every target of the project.

set(ZEPH_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wformat=2
    -Wcast-qual -Wnull-dereference -Wno-missing-field-initializers)
if(ZEPH_WERROR)
  list(APPEND ZEPH_WARNING_FLAGS -Werror)
endif()
# clang checks the lock annotations of kx/common/locks.h (GUARDED_BY,
# REQUIRES, EXCLUDES); a violation is an error in every clang build. Other
# compilers see no annotations.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZEPH_WARNING_FLAGS -Wthread-safety -Werror=thread-safety)
endif()

# Shipped libraries export only what their version script or export macro
# names; everything else stays inside.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

if(ZEPH_SANITIZE)
  add_compile_options(-fsanitize=${ZEPH_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZEPH_SANITIZE})
endif()

# Shared libraries must resolve every symbol they use at link time, except
# under clang's sanitizers, whose runtime clang links only into executables.
set(ZEPH_NO_UNDEFINED -Wl,--no-undefined)
if(ZEPH_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(ZEPH_NO_UNDEFINED "")
endif()

# Fuzz builds instrument every object for coverage; only the fuzz targets
# link libFuzzer's driver.
if(ZEPH_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

# zeph_target_defaults(TARGET): the project's warnings on one target.
function(zeph_target_defaults target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${ZEPH_WARNING_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${ZEPH_WARNING_FLAGS}>)
endfunction()
