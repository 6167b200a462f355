# The Windows build: the splitter as a DirectShow filter module, mpegsplit_filter.ax,
# compiled against the system's own headers (mingw-w64's) and libraries. What
# winapi/ stands in for on Linux comes from the system here, so only the base
# classes, the splitter and the spooled source (source/, with the source filter
# base, the spool and what it takes from the system, host/win32/) are compiled;
# the command, the rest of the host and the Linux tests are not built.
set(MPEGSPLIT_WINDOWS_DEFINITIONS NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601 WINVER=0x0601)
# Everything linked in: the module and the test program need no runtime DLL beside them.
set(MPEGSPLIT_WINDOWS_STATIC -static -static-libgcc -static-libstdc++)
set(MPEGSPLIT_WINDOWS_SYSTEM_LIBRARIES strmiids ole32 oleaut32 uuid winmm advapi32)

file(GLOB MPEGSPLIT_WINDOWS_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/baseclasses/*.cpp
  ${CMAKE_SOURCE_DIR}/parser/*.cpp
  ${CMAKE_SOURCE_DIR}/filter/*.cpp
  ${CMAKE_SOURCE_DIR}/input/*.cpp
  ${CMAKE_SOURCE_DIR}/output/*.cpp
  ${CMAKE_SOURCE_DIR}/source/*.cpp
  ${CMAKE_SOURCE_DIR}/host/win32/*.cpp)
list(APPEND MPEGSPLIT_WINDOWS_SOURCES
  ${CMAKE_SOURCE_DIR}/host/CAsyncRequestQueue.cpp
  ${CMAKE_SOURCE_DIR}/host/CAsyncSourceFilter.cpp
  ${CMAKE_SOURCE_DIR}/host/CSpool.cpp
  ${CMAKE_SOURCE_DIR}/host/SpoolHeadWait.cpp
  ${CMAKE_SOURCE_DIR}/host/SpoolLength.cpp
  ${CMAKE_SOURCE_DIR}/host/InputIdentification.cpp
  ${CMAKE_SOURCE_DIR}/host/SourceStreamType.cpp
  ${CMAKE_SOURCE_DIR}/host/CdxaSectors.cpp)
add_library(mpegsplit_core STATIC ${MPEGSPLIT_WINDOWS_SOURCES})
target_include_directories(mpegsplit_core PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(mpegsplit_core PUBLIC ${MPEGSPLIT_WINDOWS_DEFINITIONS})
target_link_libraries(mpegsplit_core PUBLIC ${MPEGSPLIT_WINDOWS_SYSTEM_LIBRARIES})

# Exactly the four entry points of an in-process server, named in the .def file.
add_library(mpegsplit_filter SHARED
  filter/module/MpegSplitterModule.cpp filter/module/mpegsplit_filter.def)
target_link_libraries(mpegsplit_filter PRIVATE mpegsplit_core)
target_link_options(mpegsplit_filter PRIVATE ${MPEGSPLIT_WINDOWS_STATIC} -Wl,--enable-stdcall-fixup)
set_target_properties(mpegsplit_filter PROPERTIES
  PREFIX ""
  SUFFIX ".ax"
  OUTPUT_NAME mpegsplit_filter
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The program that proves the module inside a DirectShow runtime (run under Wine
# by scripts/test-windows.sh).
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/windows/CMakeLists.txt)
  add_subdirectory(tests/windows)
endif()
