# The NDI runtime pieces built beside the program: the simulated runtime that tests and demos
# select with NDI_RUNTIME_DIR_V6=build/ndi-sim, and (with the tests) the libraries the runtime
# search must refuse.
option(TARVEL_NDI "Build the NDI bridging layer (off: a build without NDI support)" ON)
if(NOT TARVEL_NDI)
  target_compile_definitions(tarvel_ndi PRIVATE TARVEL_NDI_NOT_BUILT)
endif()

add_library(ndi_sim SHARED ${CMAKE_SOURCE_DIR}/TarvelDisplay/ndi/sim/NDISim.cpp)
target_include_directories(ndi_sim PRIVATE ${CMAKE_SOURCE_DIR}/TarvelDisplay)
target_link_libraries(ndi_sim PRIVATE Threads::Threads)
set_target_properties(ndi_sim PROPERTIES OUTPUT_NAME ndi SUFFIX ".so.6" NO_SONAME ON CXX_VISIBILITY_PRESET hidden
                                         LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/ndi-sim)
add_dependencies(tarvel_ndi ndi_sim)

if(TARVEL_BUILD_TESTS)
  set(kinds noentry incomplete longversion)
  foreach(kind ${kinds})
    list(FIND kinds ${kind} index)
    math(EXPR number "${index} + 1")
    add_library(ndi_fake_${kind} SHARED ${CMAKE_SOURCE_DIR}/tests/ndi/fixtures/FakeRuntime.c)
    target_include_directories(ndi_fake_${kind} PRIVATE ${CMAKE_SOURCE_DIR}/TarvelDisplay)
    target_compile_definitions(ndi_fake_${kind} PRIVATE FAKE_KIND=${number})
    set_target_properties(ndi_fake_${kind} PROPERTIES OUTPUT_NAME ndi SUFFIX ".so.6" NO_SONAME ON
                          C_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/ndi-fixtures/${kind})
    add_dependencies(tarvel_ndi ndi_fake_${kind})
  endforeach()
endif()
