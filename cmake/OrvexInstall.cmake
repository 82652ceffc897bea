# Install rules: `cmake --install BUILD_DIR` puts the plug-ins of this build
# (both float sizes), their help patches, the abstractions built on them (with
# theirs), README.md and LICENSE into one folder orvex/ under the install
# prefix, which should be a folder that Pd searches for externals; and the
# LV2 bundle orvex.lv2/ into ORVEX_LV2_INSTALL_DIR, a folder that LV2 hosts
# search. Each is a component of its own ("pd", "lv2"), so that
# `cmake --install BUILD_DIR --component pd` lays out the Pd folder alone.

# Default prefix: the per-user folder that Pd searches on Linux. A folder
# configured before these rules existed still holds CMake's own default
# (/usr/local, which Pd does not search) and gets this one too, once; a prefix
# given with -DCMAKE_INSTALL_PREFIX or `cmake --install --prefix` is kept.
set(cmake_default_prefix /usr/local)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED CACHE{ORVEX_INSTALL_PREFIX_CHECKED} AND EXISTS ${CMAKE_BINARY_DIR}/CMakeCache.txt
    AND CMAKE_INSTALL_PREFIX STREQUAL cmake_default_prefix))
  if(NOT "$ENV{HOME}" STREQUAL "")
    set(prefix "$ENV{HOME}/.local/lib/pd/extra")
  else()
    set(prefix /usr/local/lib/pd-externals)
  endif()
  set(CMAKE_INSTALL_PREFIX "${prefix}" CACHE PATH "Folder that receives orvex/: one that Pd searches"
      FORCE)
endif()
set(ORVEX_INSTALL_PREFIX_CHECKED ON CACHE INTERNAL "The default install prefix has been applied")

set(ORVEX_INSTALL_FOLDER orvex)
get_property(plugin_targets GLOBAL PROPERTY ORVEX_PLUGIN_TARGETS)
get_property(engines GLOBAL PROPERTY ORVEX_ENGINES)
foreach(engine ${engines})
  if(${engine}_plugin IN_LIST plugin_targets)
    # Each float size under the name its Pds load on this processor (see
    # cmake/Orvex.cmake), so that the folders of several processors merge.
    foreach(size ${ORVEX_PD_FLOAT_SIZES})
      orvex_pd_library(target ${engine}_plugin ${size})
      install(FILES $<TARGET_FILE:${target}> DESTINATION ${ORVEX_INSTALL_FOLDER}
              RENAME ${engine}~${ORVEX_PD_EXTENSION_${size}} COMPONENT pd)
    endforeach()
    # Beside its plug-in, where Pd's Help menu on the object looks for it.
    set(help ${PROJECT_SOURCE_DIR}/help/${engine}~-help.pd)
    if(EXISTS ${help})
      install(FILES ${help} DESTINATION ${ORVEX_INSTALL_FOLDER} COMPONENT pd)
    endif()
  endif()
endforeach()
get_property(abstraction_files GLOBAL PROPERTY ORVEX_ABSTRACTION_FILES)
# Patches that several abstractions share are listed once per abstraction.
list(REMOVE_DUPLICATES abstraction_files)
if(abstraction_files)
  install(FILES ${abstraction_files} DESTINATION ${ORVEX_INSTALL_FOLDER} COMPONENT pd)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${ORVEX_INSTALL_FOLDER} COMPONENT pd)

# The LV2 bundle. The default is the per-user folder that LV2 hosts search on
# Linux; a package gives its system folder (/usr/lib/lv2). A relative folder
# is taken under the install prefix.
if(TARGET orvex_lv2_bundle)
  if(NOT "$ENV{HOME}" STREQUAL "")
    set(lv2_default "$ENV{HOME}/.lv2")
  else()
    set(lv2_default /usr/local/lib/lv2)
  endif()
  set(ORVEX_LV2_INSTALL_DIR "${lv2_default}" CACHE PATH
      "Folder that receives orvex.lv2/: one that LV2 hosts search")
  get_property(lv2_targets GLOBAL PROPERTY ORVEX_LV2_TARGETS)
  get_property(lv2_files GLOBAL PROPERTY ORVEX_LV2_FILES)
  install(TARGETS ${lv2_targets} LIBRARY DESTINATION ${ORVEX_LV2_INSTALL_DIR}/orvex.lv2 COMPONENT lv2)
  install(FILES ${lv2_files} DESTINATION ${ORVEX_LV2_INSTALL_DIR}/orvex.lv2 COMPONENT lv2)
endif()
