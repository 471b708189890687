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
if(MAIL_FUZZ)
  # Libraries get coverage instrumentation; only the fuzz executables link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  # libstdc++ 12's std::stable_sort calls std::get_temporary_buffer, which clang 19 reports as
  # deprecated from inside the system header: keep it a warning, not an error.
  add_compile_options(-Wno-error=deprecated-declarations)
  add_link_options(-fsanitize=address,undefined)
endif()

# add_mail_library(name SOURCES ... DEPS ...): static library lp_<name>, includes written from src/.
function(add_mail_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(lp_${name} STATIC ${ARG_SOURCES})
  target_include_directories(lp_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(lp_${name} PUBLIC ${ARG_DEPS})
  mail_warnings(lp_${name})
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
endfunction()

# add_mail_fuzz(name SOURCES ... DEPS ...): a libFuzzer target fuzz_<name>; its seed corpus is
# fuzz/corpus/<name>/.
function(add_mail_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
