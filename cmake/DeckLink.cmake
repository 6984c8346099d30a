# DeckLink: the support is built unless TARVEL_DECKLINK is off (then it answers "not built"). At run
# time the bridge opens Desktop Video's libDeckLinkAPI.so through the system loader
# (TARVEL_DECKLINK_LIBRARY), or the file named by the environment variable
# TARVEL_DECKLINK_DRIVER. The project's simulated Desktop Video is build/libtarvel-decklink-sim.so;
# two broken libraries serve the load tests.
option(TARVEL_DECKLINK "Build DeckLink support" ON)
set(TARVEL_DECKLINK_LIBRARY "libDeckLinkAPI.so"
    CACHE STRING "Desktop Video's DeckLink API library: a name for the system loader, or a path")

macro(tarvel_decklink_targets)
  if(TARVEL_DECKLINK)
    target_compile_definitions(tarvel_decklink PRIVATE TARVEL_DECKLINK_BUILT=1)
  else()
    target_compile_definitions(tarvel_decklink PRIVATE TARVEL_DECKLINK_BUILT=0)
  endif()
  target_compile_definitions(tarvel_decklink PRIVATE TARVEL_DECKLINK_DEFAULT_DRIVER="${TARVEL_DECKLINK_LIBRARY}")

  add_library(tarvel-decklink-sim SHARED ${CMAKE_SOURCE_DIR}/TarvelDisplay/decklink/sim/SimulatedDriver.cpp)
  target_include_directories(tarvel-decklink-sim PRIVATE ${CMAKE_SOURCE_DIR}/TarvelDisplay)
  target_link_libraries(tarvel-decklink-sim PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
  set_target_properties(tarvel-decklink-sim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                                                       CXX_VISIBILITY_PRESET hidden)

  if(TARVEL_BUILD_TESTS)
    set(broken ${CMAKE_SOURCE_DIR}/tests/decklink/BrokenDriver.c)
    add_library(tarvel-decklink-noentry MODULE ${broken})
    add_library(tarvel-decklink-noinfo MODULE ${broken})
    target_compile_definitions(tarvel-decklink-noinfo PRIVATE TARVEL_NO_INFORMATION=1)
    foreach(t tarvel-decklink-noentry tarvel-decklink-noinfo)
      set_target_properties(${t} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    endforeach()
  endif()
endmacro()
