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

# Pd's floats: 32-bit in every Pd, 64-bit in the double-precision Pd of Debian
# 13 (puredata64), whose plug-ins are built against a header of Pd 0.54 or
# later (where class_new registers a class for it). That header is
# ORVEX_PD64_INCLUDE_DIR: by default the system's when it is new enough, else
# the one in the Debian 13 sysroot of tools/arm/make-sysroot.sh --release
# trixie (in $ORVEX_CACHE, /var/cache/orvex or ~/.cache/orvex). Without one
# the 64-bit plug-ins are left out.
function(orvex_pd_header_is_054_or_later out dir)
  set(${out} OFF PARENT_SCOPE)
  if(EXISTS ${dir}/m_pd.h)
    file(STRINGS ${dir}/m_pd.h minor REGEX "^#define PD_MINOR_VERSION +[0-9]+")
    string(REGEX MATCH "[0-9]+$" minor "${minor}")
    if(minor GREATER_EQUAL 54)
      set(${out} ON PARENT_SCOPE)
    endif()
  endif()
endfunction()

if(ORVEX_BUILD_PLUGINS)
  # Pd's header: Debian's puredata-dev by default; set PD_INCLUDE_DIR for another Pd.
  find_path(PD_INCLUDE_DIR m_pd.h PATH_SUFFIXES pd REQUIRED)
  set(ORVEX_PD_INCLUDE_DIR_32 ${PD_INCLUDE_DIR})
  # The Debian 13 sysroot, also where the tests find Debian 13's Pds.
  if(NOT DEFINED CACHE{ORVEX_DEBIAN13_SYSROOT})
    foreach(cache "$ENV{ORVEX_CACHE}" /var/cache/orvex "$ENV{HOME}/.cache/orvex")
      if(cache AND EXISTS "${cache}/debian13-amd64/.orvex-sysroot-packages")
        set(ORVEX_DEBIAN13_SYSROOT "${cache}/debian13-amd64" CACHE PATH
            "Debian 13 amd64 sysroot of tools/arm/make-sysroot.sh --release trixie")
        break()
      endif()
    endforeach()
  endif()
  if(NOT DEFINED CACHE{ORVEX_PD64_INCLUDE_DIR})
    orvex_pd_header_is_054_or_later(system_is_new ${PD_INCLUDE_DIR})
    orvex_pd_header_is_054_or_later(sysroot_is_new "${ORVEX_DEBIAN13_SYSROOT}/usr/include/pd")
    set(found "")
    if(system_is_new)
      set(found ${PD_INCLUDE_DIR})
    elseif(ORVEX_DEBIAN13_SYSROOT AND sysroot_is_new)
      set(found "${ORVEX_DEBIAN13_SYSROOT}/usr/include/pd")
    endif()
    if(found)
      set(ORVEX_PD64_INCLUDE_DIR ${found} CACHE PATH "Folder of the m_pd.h (Pd 0.54 or later) for 64-bit float plug-ins")
    endif()
  endif()
  set(ORVEX_PD_FLOAT_SIZES 32)
  if(ORVEX_PD64_INCLUDE_DIR)
    list(APPEND ORVEX_PD_FLOAT_SIZES 64)
    set(ORVEX_PD_INCLUDE_DIR_64 ${ORVEX_PD64_INCLUDE_DIR})
  else()
    message(STATUS "No m_pd.h of Pd 0.54 or later: the plug-ins for 64-bit float Pd are left out "
                   "(tools/arm/make-sysroot.sh --release trixie --arch amd64 fetches one, or set "
                   "ORVEX_PD64_INCLUDE_DIR)")
  endif()
endif()

# The name of a Pd-bound library for one float size: BASE for 32, BASE64 for 64.
function(orvex_pd_library out base size)
  if(size EQUAL 32)
    set(${out} ${base} PARENT_SCOPE)
  else()
    set(${out} ${base}${size} PARENT_SCOPE)
  endif()
endfunction()

# Pd's name of this target's processor in plug-in file names, and the file
# extension of each float size that every Pd of that size loads (from Pd's
# search lists: Pd 0.53 tries .l_amd64 then .pd_linux; Pd 0.55 32-bit
# .linux-amd64-32.so, .linux-amd64-0.so, .l_amd64, .pd_linux; Pd 0.55 64-bit
# only .linux-amd64-64.so and .linux-amd64-0.so; armv7/l_arm and
# arm64/l_arm64 likewise). The old extension of the 32-bit file serves Pd
# 0.53 and 0.55 alike, and no Pd of another processor tries either, so one
# folder holds the plug-ins of every processor and float size side by side.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(ORVEX_PD_CPU amd64)
  set(ORVEX_PD_EXTENSION_32 .l_amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(ORVEX_PD_CPU arm64)
  set(ORVEX_PD_EXTENSION_32 .l_arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(ORVEX_PD_CPU armv7)
  set(ORVEX_PD_EXTENSION_32 .l_arm)
else()
  set(ORVEX_PD_CPU ${CMAKE_SYSTEM_PROCESSOR})
  set(ORVEX_PD_EXTENSION_32 .pd_linux)
endif()
set(ORVEX_PD_EXTENSION_64 .linux-${ORVEX_PD_CPU}-64.so)

# The flute's tuning table, as [aulette-mono~] holds it (its "#A 0" line:
# cents to add to the pitch, 8 rates by 53 keys), into DIR/flute_tuning_table.hpp
# for the LV2 flute: one table for both, read from the abstraction.
function(orvex_flute_tuning_header dir)
  set(abstraction ${PROJECT_SOURCE_DIR}/abstractions/aulette-mono~.pd)
  file(STRINGS ${abstraction} rows REGEX "^#A 0 ")
  list(LENGTH rows count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${abstraction}: expected one \"#A 0\" line, found ${count}")
  endif()
  # (CMake reads the line's closing ';' as an escaped list separator.)
  string(REGEX REPLACE "^#A 0 " "" numbers "${rows}")
  string(REGEX REPLACE "[\\;]+$" "" numbers "${numbers}")
  string(REGEX REPLACE " +" ", " numbers "${numbers}")
  file(CONFIGURE OUTPUT ${dir}/flute_tuning_table.hpp CONTENT
    "// Generated from abstractions/aulette-mono~.pd: the flute's tuning table.\n#pragma once\n\nnamespace orvex {\n\ninline constexpr int kFluteTuningRates = 8;\ninline constexpr int kFluteTuningKeys = 53;\ninline constexpr float kFluteTuningCents[kFluteTuningRates * kFluteTuningKeys] = {${numbers}};\n\n}  // namespace orvex\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abstraction})
endfunction()
