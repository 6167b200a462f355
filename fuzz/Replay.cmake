# The fuzz targets as ordinary programs (any compiler, no libFuzzer): each with
# the replay main (ReplayMain.cpp) over the layers this build made, and one test
# per target that runs every input of its checked-in corpus, fuzz/corpus/TARGET
# (slices of the sample streams that reach new code, inputs the fuzzers grew
# and any that once found a fault), then the sample streams whole. In an
# address-sanitizer build the layers carry ASan and UBSan already. All of them
# run in about a second; a new corpus is cut with make_corpus.py --max-size and
# kept small with the libFuzzer build's -merge=1.
set(MPEGSPLIT_REPLAY_TARGETS ProgramStreamFuzz SystemStreamFuzz StreamHeaderFuzz GraphFuzz TimingFuzz
    StreamFileWriterFuzz SurveyFuzz)
foreach(target IN LISTS MPEGSPLIT_REPLAY_TARGETS)
  add_executable(${target}Replay ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ReplayMain.cpp)
  target_include_directories(${target}Replay PRIVATE ${CMAKE_SOURCE_DIR})
  # The test doubles the targets share (tests/common/), as the tests build them.
  target_link_libraries(${target}Replay PRIVATE mpegsplit_testkit)
endforeach()
target_link_libraries(ProgramStreamFuzzReplay PRIVATE mpegsplit_parser)
target_link_libraries(SystemStreamFuzzReplay PRIVATE mpegsplit_parser)
target_link_libraries(StreamHeaderFuzzReplay PRIVATE mpegsplit_parser)
target_link_libraries(GraphFuzzReplay PRIVATE mpegsplit_host mpegsplit_core)
target_link_libraries(TimingFuzzReplay PRIVATE mpegsplit_analysis)
target_link_libraries(SurveyFuzzReplay PRIVATE mpegsplit_analysis)
target_sources(StreamFileWriterFuzzReplay PRIVATE ${CMAKE_SOURCE_DIR}/tools/CLpcmToPcm.cpp
  ${CMAKE_SOURCE_DIR}/tools/CWavFileFormat.cpp ${CMAKE_SOURCE_DIR}/tools/CVobSubIndex.cpp
  ${CMAKE_SOURCE_DIR}/tools/CVobSubFormat.cpp ${CMAKE_SOURCE_DIR}/tools/VobSubPalette.cpp)
target_link_libraries(StreamFileWriterFuzzReplay PRIVATE mpegsplit_host mpegsplit_core)

file(GLOB MPEGSPLIT_REPLAY_SAMPLES ${CMAKE_SOURCE_DIR}/tests/samples/*.vob ${CMAKE_SOURCE_DIR}/tests/samples/*.mpg)
foreach(target IN LISTS MPEGSPLIT_REPLAY_TARGETS)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target})
  if(EXISTS ${corpus})
    add_test(NAME Fuzz.Replay.${target} COMMAND ${target}Replay ${corpus} ${MPEGSPLIT_REPLAY_SAMPLES})
    set_tests_properties(Fuzz.Replay.${target} PROPERTIES TIMEOUT 120 LABELS fuzz-replay
      ENVIRONMENT "MPEGSPLIT_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/registry-fuzz.reg")
  endif()
endforeach()
