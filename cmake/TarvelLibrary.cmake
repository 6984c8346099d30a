# tarvel_library(name DEPS ...): a static library of every .cpp under TarvelDisplay/<name>/
# (subfolders included, sim/ left out). Shaders under <name>/shaders/*.glsl are embedded as C++ strings.
set(TARVEL_ALL_LIBRARIES "")

function(tarvel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/TarvelDisplay/${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  # A sim/ folder holds a simulated driver or runtime, built as a shared library of its own.
  list(FILTER srcs EXCLUDE REGEX "/${name}/sim/")
  file(GLOB shaders CONFIGURE_DEPENDS ${dir}/shaders/*.glsl)
  set(target tarvel_${name})
  if(shaders)
    set(gen ${CMAKE_BINARY_DIR}/generated/${name}/EmbeddedShaders.cpp)
    add_custom_command(
      OUTPUT ${gen}
      COMMAND ${CMAKE_COMMAND} -DOUT=${gen} -DDIR=${dir}/shaders -P ${CMAKE_SOURCE_DIR}/cmake/EmbedShaders.cmake
      DEPENDS ${shaders} ${CMAKE_SOURCE_DIR}/cmake/EmbedShaders.cmake
      COMMENT "Embedding ${name} shaders")
    list(APPEND srcs ${gen})
  endif()
  if(NOT srcs)
    # A folder with no sources yet still gives a target, so dependents link.
    set(stub ${CMAKE_BINARY_DIR}/generated/${name}/Empty.cpp)
    file(WRITE ${stub} "namespace tarvel {}\n")
    list(APPEND srcs ${stub})
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/TarvelDisplay)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  set(TARVEL_ALL_LIBRARIES ${TARVEL_ALL_LIBRARIES} ${target} PARENT_SCOPE)
endfunction()

# Tests that need a process of their own, never beside other tests: one that forks (a child forked
# after other tests started threads holds their locks as they were), and one that reads the
# allocator's state of the whole process (other tests leave free blocks that serve any size).
set(TARVEL_OWN_PROCESS_TESTS control/StateKillTest.cpp engine/EngineMemoryTest.cpp)

function(tarvel_test_executable exe name)
  add_executable(${exe} ${ARGN})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE tarvel_${name} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE TARVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                            TARVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "TARVEL_LOG=stderr")
endfunction()

# One test executable per folder of tests/, linked against that folder's library
# (which brings everything below it) and the shared fixtures; and one for each own-process test.
function(tarvel_tests)
  file(GLOB fixture_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fixtures/*.cpp)
  foreach(name runtime model render media engine control decklink ndi app)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
    foreach(own ${TARVEL_OWN_PROCESS_TESTS})
      set(src ${CMAKE_SOURCE_DIR}/tests/${own})
      if(own MATCHES "^${name}/" AND src IN_LIST srcs)
        list(REMOVE_ITEM srcs ${src})
        get_filename_component(stem ${own} NAME_WE)
        tarvel_test_executable(${name}_${stem} ${name} ${src} ${fixture_srcs})
      endif()
    endforeach()
    if(NOT srcs)
      continue()
    endif()
    tarvel_test_executable(${name}_tests ${name} ${srcs} ${fixture_srcs})
  endforeach()
endfunction()

# Benchmarks are run by hand: bench/<name>.cpp becomes bench_<name>.
function(tarvel_benchmarks)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(bench_${stem} ${src})
    target_link_libraries(bench_${stem} PRIVATE ${TARVEL_ALL_LIBRARIES})
    target_include_directories(bench_${stem} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(bench_${stem} PRIVATE TARVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                      TARVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  endforeach()
  # The engine bench's video scene plays a real 1080p60 H.264 clip (High profile, B-frames, a key
  # frame a second), made once with the ffmpeg program when it is there.
  find_program(TARVEL_FFMPEG ffmpeg)
  if(TARVEL_FFMPEG AND TARGET bench_engine)
    set(clip ${CMAKE_BINARY_DIR}/bench-clip-1080p60.mp4)
    add_custom_command(OUTPUT ${clip}
                       COMMAND ${TARVEL_FFMPEG} -nostdin -hide_banner -loglevel error -y -f lavfi
                               -i testsrc2=size=1920x1080:rate=60:duration=6 -c:v libx264 -preset veryfast
                               -profile:v high -pix_fmt yuv420p -g 60 -bf 2 -f mp4 ${clip}
                       COMMENT "Making the bench's 1080p60 clip" VERBATIM)
    add_custom_target(bench_clip DEPENDS ${clip})
    add_dependencies(bench_engine bench_clip)
  endif()
endfunction()
