# Audio: resync arithmetic and conversions; music and procedural sound on a
# private sound server whose null sink is captured.
set(AUDIO_TEST_MAIN ${CMAKE_CURRENT_LIST_DIR}/audio_test_main.cpp)
ruv_add_test(NAME audio_units SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_units_test.cpp ${AUDIO_TEST_MAIN}
             LIBS pexa SESSION --no-x TIMEOUT 60 LABELS audio)
ruv_add_test(NAME audio_music SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_music_test.cpp ${AUDIO_TEST_MAIN}
             LIBS pexa SESSION --no-x --pulse TIMEOUT 120 LABELS audio threads)
ruv_add_test(NAME audio_procedural SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_procedural_test.cpp ${AUDIO_TEST_MAIN}
             LIBS pexa SESSION --no-x --pulse TIMEOUT 60 LABELS audio threads)
foreach(channels 1 6)
  ruv_add_test(NAME audio_procedural_${channels}ch
               SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_procedural_test.cpp ${AUDIO_TEST_MAIN}
               LIBS pexa SESSION --no-x --pulse --channels ${channels} TIMEOUT 60 LABELS audio)
  target_compile_definitions(audio_procedural_${channels}ch PRIVATE EXPECTED_CHANNELS=${channels})
endforeach()
