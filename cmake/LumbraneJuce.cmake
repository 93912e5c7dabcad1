# The JUCE modules the engine, the processor and the editor use, compiled once into one static
# library that the app, the tests and the benchmarks link. Consumers get the modules' headers
# and definitions but not their sources, so nothing is compiled twice.
find_package(JUCE CONFIG REQUIRED)

set(LUMBRANE_JUCE_MODULES
  juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
  juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors juce_audio_utils)
if(LUMBRANE_SANITIZE)
  # The sanitizer build holds only the stress runs: the engine needs no GUI or device modules.
  set(LUMBRANE_JUCE_MODULES juce_core juce_events juce_data_structures juce_audio_basics)
endif()

add_library(lumbrane_juce STATIC)
foreach(module IN LISTS LUMBRANE_JUCE_MODULES)
  target_link_libraries(lumbrane_juce PRIVATE juce::${module})
  target_include_directories(lumbrane_juce SYSTEM INTERFACE
    $<TARGET_PROPERTY:juce::${module},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(lumbrane_juce INTERFACE
    $<TARGET_PROPERTY:juce::${module},INTERFACE_COMPILE_DEFINITIONS>)
endforeach()

# Only WAV is written; Debian's JUCE would otherwise want the system FLAC and Ogg libraries.
target_compile_definitions(lumbrane_juce PUBLIC
  JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0 JUCE_USE_MP3AUDIOFORMAT=0 JUCE_USE_LAME_AUDIO_FORMAT=0
  JUCE_USE_WINDOWS_MEDIA_FORMAT=0 JUCE_WEB_BROWSER=0 JUCE_USE_CURL=0
  JUCE_JACK=1 JUCE_ALSA=1
  JUCE_DISPLAY_SPLASH_SCREEN=0 JUCE_REPORT_APP_USAGE=0
  JUCE_STRICT_REFCOUNTEDPOINTER=1)
target_link_libraries(lumbrane_juce PUBLIC juce::juce_recommended_config_flags Threads::Threads)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Debian's JUCE reads images with the system libpng and libjpeg.
  target_link_libraries(lumbrane_juce PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()
set_target_properties(lumbrane_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
