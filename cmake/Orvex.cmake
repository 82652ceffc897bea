# Shared build settings of the orvex engines, adapter and plug-ins.

# Relaxed floating-point semantics for everything that runs in the audio path.
# Finite-math assumptions stay off: the code must behave on NaN and infinity,
# which arrive from users and upstream objects.
set(ORVEX_FAST_MATH_FLAGS -ffast-math -fno-finite-math-only)

# Settings for one code unit of the audio path.
function(orvex_audio_target target)
  target_compile_options(${target} PRIVATE ${ORVEX_FAST_MATH_FLAGS})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Code flavours (core/code_flavour.hpp): every plug-in carries its engine and
# perform routine in the "generic" flavour, built with the target's own flags,
# and in each flavour of ORVEX_EXTRA_FLAVOURS, built with the compile options
# ORVEX_FLAVOUR_OPTIONS_<flavour> on top (the armhf toolchain adds "neon").
if(NOT DEFINED ORVEX_EXTRA_FLAVOURS)
  set(ORVEX_EXTRA_FLAVOURS "")
endif()
set(ORVEX_CODE_FLAVOURS generic ${ORVEX_EXTRA_FLAVOURS})

# Compiles target in one flavour (the generic one needs nothing).
function(orvex_flavour_settings target flavour)
  if(NOT flavour STREQUAL "generic")
    target_compile_definitions(${target} PRIVATE ORVEX_FLAVOUR=${flavour})
    target_compile_options(${target} PRIVATE ${ORVEX_FLAVOUR_OPTIONS_${flavour}})
  endif()
endfunction()

# The engine library of one flavour: orvex_engine_NAME for the generic one,
# which the tests, benchmarks and fuzzers use, else orvex_engine_NAME_FLAVOUR.
function(orvex_engine_library out name flavour)
  if(flavour STREQUAL "generic")
    set(${out} orvex_engine_${name} PARENT_SCOPE)
  else()
    set(${out} orvex_engine_${name}_${flavour} PARENT_SCOPE)
  endif()
endfunction()

# orvex_engine(NAME SOURCES...): the engine library orvex_engine_NAME, and one
# library per extra flavour with the same sources and compile options. The
# engine is registered in ORVEX_ENGINES, from which the plug-ins, tests and
# benchmarks of each engine are made.
function(orvex_engine name)
  foreach(flavour ${ORVEX_CODE_FLAVOURS})
    orvex_engine_library(library ${name} ${flavour})
    add_library(${library} STATIC ${ARGN})
    orvex_audio_target(${library})
    orvex_flavour_settings(${library} ${flavour})
    if(NOT flavour STREQUAL "generic")
      # The options the engine's own CMakeLists.txt gives the generic library.
      target_compile_options(${library} PRIVATE
        $<TARGET_PROPERTY:orvex_engine_${name},COMPILE_OPTIONS>)
    endif()
    # Engines see the contract below them and each other's folders by name
    # ("lentra/lentra.hpp"), never the adapter.
    target_include_directories(${library} PUBLIC ${PROJECT_SOURCE_DIR}/engines)
    target_link_libraries(${library} PUBLIC orvex_core)
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ORVEX_ENGINES ${name})
endfunction()
