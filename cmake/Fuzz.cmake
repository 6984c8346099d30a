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

# The kept inputs replayed in every build's test run, without clang or libFuzzer: each fuzz/<name>.cpp
# is compiled once more with its entry point renamed to tarvelFuzz_<name>, and one plain driver
# (fuzz/replay/ReplayMain.cpp) feeds it its seeds (fuzz/seeds/<name>/) and the tests' kept inputs
# (tests/**/fixtures/fuzz/: a file in a folder named after a target goes to that target, any other
# file to every target), so a fixed finding can't come back unnoticed.
function(tarvel_fuzz_replay)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  set(declarations "")
  set(entries "")
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    set_source_files_properties(${src} PROPERTIES COMPILE_DEFINITIONS
                                "LLVMFuzzerTestOneInput=tarvelFuzz_${stem}")
    string(APPEND declarations "extern \"C\" int tarvelFuzz_${stem}(const uint8_t*, size_t);\n")
    string(APPEND entries "    {\"${stem}\", tarvelFuzz_${stem}},\n")
  endforeach()
  set(registry ${CMAKE_BINARY_DIR}/generated/fuzz/ReplayTargets.cpp)
  file(CONFIGURE OUTPUT ${registry} CONTENT "// Made by cmake/Fuzz.cmake: every fuzz target under its name.
#include \"fuzz/replay/ReplayTargets.hpp\"

${declarations}
namespace tarvel::fuzz {

const std::vector<ReplayTarget>& replayTargets() {
  static const std::vector<ReplayTarget> targets = {
${entries}  };
  return targets;
}

}  // namespace tarvel::fuzz
")
  add_executable(fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/replay/ReplayMain.cpp ${registry} ${srcs})
  target_link_libraries(fuzz_replay PRIVATE ${TARVEL_ALL_LIBRARIES})
  target_include_directories(fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(fuzz_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME FuzzReplay.KeptInputs COMMAND fuzz_replay ${CMAKE_SOURCE_DIR})
  set_tests_properties(FuzzReplay.KeptInputs PROPERTIES ENVIRONMENT "TARVEL_LOG=stderr")
endfunction()
