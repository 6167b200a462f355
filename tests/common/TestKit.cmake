# The test doubles every test program, the stress program and the fuzz targets
# link: fake sources, scripted parsers, recording sinks and the small worlds
# built of them (tests/common/). Their headers are included as "common/NAME.h".
# mpegsplit_add_testkit(TARGET BASE): the kit as a static library over BASE, the
# library that brings the base classes, the filter, input and output layers.
function(mpegsplit_add_testkit target base)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/common/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${base})
endfunction()
