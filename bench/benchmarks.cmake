# Benchmarks: built with everything else so that they always compile, run by scripts/bench and never
# by CTest (the suites stay fast). They land in build/bench/. Like the test bed, they need X11 and
# PulseAudio.
if(NOT UNIX)
  return()
endif()
find_package(X11 REQUIRED)

add_library(vantri_bench_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bench_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bench_desktop.cpp)
target_link_libraries(vantri_bench_support PUBLIC vantri_flags vantri_test_support Qt6::Core
  PRIVATE X11::X11 X11::Xtst)
target_include_directories(vantri_bench_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})

function(vantri_add_bench NAME)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${NAME} ${B_SOURCES})
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${NAME} PRIVATE vantri_flags ${B_LIBS})
  set_property(GLOBAL APPEND PROPERTY VANTRI_BENCH_TARGETS ${NAME})
endfunction()

# The bare Qt Widgets + Multimedia program the whole program is compared with.
vantri_add_bench(vantri-bench-bare SOURCES ${CMAKE_CURRENT_LIST_DIR}/bare_window.cpp
  LIBS Qt6::Widgets Qt6::Multimedia)

vantri_add_bench(bench_synthesis SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_synthesis.cpp
  LIBS vantri_bench_support vantri_speech_out vantri_standin_lib)
vantri_add_bench(bench_ticker SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_ticker.cpp
  LIBS vantri_bench_support vantri_ui vantri_standin_lib)
vantri_add_bench(bench_enter_to_sound SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_enter_to_sound.cpp
  LIBS vantri_bench_support vantri_platform_edge vantri_standin_lib)
vantri_add_bench(bench_startup SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_startup.cpp
  LIBS vantri_bench_support)
vantri_add_bench(bench_hotkeys SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_hotkeys.cpp
  LIBS vantri_bench_support vantri_ui vantri_standin_lib)
vantri_add_bench(bench_dictation SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_dictation.cpp
  LIBS vantri_bench_support vantri_ui vantri_speech_in vantri_standin_lib Qt6::Widgets Qt6::Test)
# Long: run by scripts/bench only when named.
vantri_add_bench(bench_long_dictation SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_long_dictation.cpp
  LIBS vantri_bench_support vantri_standin_lib Qt6::Widgets Qt6::Test)
vantri_add_bench(bench_soak SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_soak.cpp
  LIBS vantri_bench_support vantri_standin_lib)

# Everything scripts/bench runs, the two programs included.
get_property(_vantri_benches GLOBAL PROPERTY VANTRI_BENCH_TARGETS)
add_custom_target(vantri_benches)
add_dependencies(vantri_benches ${_vantri_benches} vantri vantri-standin vantri-test-key-client)
