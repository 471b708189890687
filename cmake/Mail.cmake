# Helpers shared by every library, test and benchmark target.
include(GoogleTest)

function(mail_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wconversion -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual)
  # GCC 12, once optimising, takes asio's coroutine frames (their own operator new and delete)
  # for a mismatched pair.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-mismatched-new-delete>)
  endif()
  if(MAIL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(MAIL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MAIL_TSAN)
  # ThreadSanitizer for the shared-engine tests; the system libraries (librnp, ICU) are not
  # instrumented, so only races in this project's code are seen.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# The sanitizer builds link many large executables: lld links them several times faster than ld.bfd.
find_program(MAIL_LLD ld.lld)
if(MAIL_LLD AND (MAIL_SANITIZE OR MAIL_TSAN OR MAIL_FUZZ))
  add_link_options(-fuse-ld=lld)
endif()
if(MAIL_FUZZ)
  # Libraries get coverage instrumentation; only the fuzz executables link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  # libstdc++ 12's std::stable_sort calls std::get_temporary_buffer, which clang 19 reports as
  # deprecated from inside the system header: keep it a warning, not an error.
  add_compile_options(-Wno-error=deprecated-declarations)
  add_link_options(-fsanitize=address,undefined)
endif()

# Batched builds (MAIL_UNITY): the C++ sources of each library and test executable are compiled
# MAIL_UNITY_BATCH at a time, one translation unit per batch, so the headers are parsed and their
# inline code compiled once per batch rather than once per file. The batch files include their
# sources by a path relative to themselves (the build folder lies inside the checkout), so their
# text and ccache's key are the same in every checkout; CMake's own unity build writes absolute
# paths. Sources with options of their own, and generated ones, stay alone.
option(MAIL_UNITY "Compile each target's sources in batches" OFF)
set(MAIL_UNITY_BATCH 8 CACHE STRING "Sources per batch when MAIL_UNITY is on")

# mail_unity(target): runs at the end of the target's directory (deferred), once every
# target_sources call there has been seen.
function(mail_unity target)
  get_target_property(sources ${target} SOURCES)
  set(batched "")
  set(alone "")
  foreach(src IN LISTS sources)
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_source_file_property(options "${src}" COMPILE_OPTIONS)
    get_source_file_property(defines "${src}" COMPILE_DEFINITIONS)
    get_source_file_property(generated "${src}" GENERATED)
    if(src MATCHES "\\$<" OR NOT path MATCHES "\\.cpp$" OR options OR defines OR generated)
      list(APPEND alone "${src}")
    else()
      list(APPEND batched "${path}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/unity")
  set(units "")
  set(text "")
  set(index 0)
  set(in_batch 0)
  foreach(path IN LISTS batched)
    file(RELATIVE_PATH rel "${dir}" "${path}")
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL MAIL_UNITY_BATCH)
      mail_unity_write("${dir}/${target}_${index}.cpp" "${text}")
      list(APPEND units "${dir}/${target}_${index}.cpp")
      set(text "")
      set(in_batch 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(in_batch GREATER 0)
    mail_unity_write("${dir}/${target}_${index}.cpp" "${text}")
    list(APPEND units "${dir}/${target}_${index}.cpp")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${units} ${alone})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC treats an included .cpp as a header and warns of its anonymous-namespace types held by
    # coroutine frames and classes; each file is still a unit of its own in meaning.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Rewrites a batch file only when its text changes, so a new configure rebuilds nothing.
function(mail_unity_write file text)
  file(WRITE "${file}.new" "${text}")
  file(COPY_FILE "${file}.new" "${file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${file}.new")
endfunction()

function(mail_batch target)
  if(MAIL_UNITY)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL mail_unity ${target})")
  endif()
endfunction()

# add_mail_library(name SOURCES ... DEPS ...): static library lp_<name>, includes written from src/.
function(add_mail_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(lp_${name} STATIC ${ARG_SOURCES})
  target_include_directories(lp_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(lp_${name} PUBLIC ${ARG_DEPS})
  mail_warnings(lp_${name})
  mail_batch(lp_${name})
endfunction()

# add_mail_test(name SOURCES ... DEPS ... [SHARDS n]): one GoogleTest executable <name>_tests per
# library. Suites whose name contains "Interop" get the label interop, "Integration" integration,
# "E2e" e2e, "Slow" slow (long runs against real servers); all others are unit tests. Each label
# runs as a few ctest entries that split the cases through GoogleTest's sharding variables, so the
# sanitizers' start-up is paid per shard and not per case; a failing case is still named in the
# shard's output.
function(add_mail_test name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 4)
  endif()
  add_executable(${name}_tests ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/ShardEnvironment.cpp)
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    MAIL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MAIL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  mail_warnings(${name}_tests)
  mail_batch(${name}_tests)
  mail_test_shards(${name} unit "-*Interop*:*Integration*:*E2e*:*Slow*" ${ARG_SHARDS})
  mail_test_shards(${name} interop "*Interop*" 2)
  mail_test_shards(${name} integration "*Integration*" 2)
  mail_test_shards(${name} e2e "*E2e*" 1)
  mail_test_shards(${name} slow "*Slow*" 1)
endfunction()

# mail_test_shards(name label filter count): ctest entries <name>.<label>.<i> for i in 0..count-1.
function(mail_test_shards name label filter count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${name}.${label}.${i} COMMAND ${name}_tests --gtest_filter=${filter} --gtest_brief=1)
    set_tests_properties(${name}.${label}.${i} PROPERTIES LABELS ${label}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${count};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# add_mail_bench(name SOURCES ... DEPS ...): a Google Benchmark executable bench_<name>.
function(add_mail_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  mail_warnings(bench_${name})
  mail_batch(bench_${name})
endfunction()

# add_mail_fuzz(name SOURCES ... DEPS ...): a libFuzzer target fuzz_<name>; its seed corpus is
# fuzz/corpus/<name>/.
function(add_mail_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
