# Fuzz targets (TARVEL_FUZZ=ON, clang only): everything is built with libFuzzer's coverage and
# AddressSanitizer/UndefinedBehaviorSanitizer, and each fuzz/<name>.cpp becomes fuzz_<name>.
# scripts/fuzz.sh configures a build folder of its own with this and runs the targets.
option(TARVEL_FUZZ "Build the fuzz targets (clang)" OFF)

if(TARVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARVEL_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  set(TARVEL_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(-fsanitize=fuzzer-no-link ${TARVEL_FUZZ_FLAGS})
  add_link_options(${TARVEL_FUZZ_FLAGS})
endif()

function(tarvel_fuzz_targets)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(fuzz_${stem} ${src})
    target_link_libraries(fuzz_${stem} PRIVATE ${TARVEL_ALL_LIBRARIES})
    target_include_directories(fuzz_${stem} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  endforeach()
endfunction()
