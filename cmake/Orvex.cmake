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

# orvex_engine(NAME SOURCES...): the engine library orvex_engine_NAME. The
# engine is registered in ORVEX_ENGINES, from which the plug-ins, tests and
# benchmarks of each engine are made.
function(orvex_engine name)
  add_library(orvex_engine_${name} STATIC ${ARGN})
  orvex_audio_target(orvex_engine_${name})
  # Engines see the contract below them and each other's folders by name
  # ("lentra/lentra.hpp"), never the adapter.
  target_include_directories(orvex_engine_${name} PUBLIC ${PROJECT_SOURCE_DIR}/engines)
  target_link_libraries(orvex_engine_${name} PUBLIC orvex_core)
  set_property(GLOBAL APPEND PROPERTY ORVEX_ENGINES ${name})
endfunction()
