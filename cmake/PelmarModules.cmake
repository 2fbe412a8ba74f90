# One static library per subsystem folder: pelmar_<name> from the folder's
# *.cpp files (or exactly the SOURCES given, with EXPLICIT), headers included as "<folder>/<file>.h".
function(pelmar_add_library name)
  cmake_parse_arguments(A "EXPLICIT" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES AND NOT A_EXPLICIT)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(A_SOURCES)
    add_library(pelmar_${name} STATIC ${A_SOURCES})
    target_include_directories(pelmar_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(pelmar_${name} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    # A folder without code yet still takes part in the dependency chain.
    add_library(pelmar_${name} INTERFACE)
    target_include_directories(pelmar_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(pelmar_${name} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
endfunction()

# Tests of one subsystem, in tests/<name>: every *_test.cpp of the folder goes into one
# GoogleTest binary <name>_tests (label "unit"); every *_e2e.py runs the built
# server inside a private network namespace (label "e2e"). With QT, the binary
# gets the shared Qt test main (a QApplication on the offscreen platform)
# instead of gtest_main; with E2E_ONLY only the end-to-end tests are added.
function(pelmar_add_tests name)
  cmake_parse_arguments(A "QT;E2E_ONLY" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(srcs AND NOT A_E2E_ONLY)
    add_executable(${name}_tests ${srcs})
    set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${A_DEPS} GTest::gtest GTest::gmock)
    set(test_env)
    if(A_QT)
      target_sources(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/lib/qtest_main.cpp)
      target_link_libraries(${name}_tests PRIVATE Qt6::Widgets Qt6::Test)
      set_target_properties(${name}_tests PROPERTIES AUTOMOC ON)
      set(test_env ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    else()
      target_link_libraries(${name}_tests PRIVATE GTest::gtest_main)
    endif()
    target_compile_definitions(${name}_tests PRIVATE PELMAR_TEST_DATA="${dir}/data")
    gtest_discover_tests(${name}_tests
      TEST_PREFIX "${name}."
      PROPERTIES LABELS unit ${test_env}
      DISCOVERY_TIMEOUT 60)
  endif()
  file(GLOB e2e CONFIGURE_DEPENDS ${dir}/*_e2e.py)
  foreach(f ${e2e})
    get_filename_component(stem ${f} NAME_WE)
    add_test(NAME e2e.${name}.${stem}
      COMMAND ${PROJECT_SOURCE_DIR}/tests/netns_run.sh ${Python3_EXECUTABLE} ${f})
    set_tests_properties(e2e.${name}.${stem} PROPERTIES
      LABELS e2e
      TIMEOUT 600
      ENVIRONMENT "PELMAR_BIN=${PROJECT_BINARY_DIR}/pelmar;PELMAR_DESKTOP_BIN=${PROJECT_BINARY_DIR}/pelmar-desktop;PELMAR_BUILD=${PROJECT_BINARY_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/lib;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()

# A libFuzzer target <name>_fuzz from <name>_fuzz.cpp of the calling folder (clang only),
# built from the code under test itself (SOURCES, paths below src/) so that all of it
# carries the fuzzer's coverage instrumentation, linked with DEPS. CTest only replays the
# folder's corpus (or the folder CORPUS names), as fuzz.<subsystem>.<name>_corpus (label "fuzz").
function(pelmar_add_fuzz subsystem name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_CORPUS)
    set(A_CORPUS corpus)
  endif()
  set(target ${name}_fuzz)
  list(TRANSFORM A_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/)
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  add_test(NAME fuzz.${subsystem}.${name}_corpus
    COMMAND ${target} -runs=0 ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  set_tests_properties(fuzz.${subsystem}.${name}_corpus PROPERTIES LABELS fuzz)
endfunction()
