# Build information recorded in the executable: what the build was configured
# with (written at configure time, rewritten only when it changes) and the
# source revision (written at build time by FerniBuildVcs.cmake, into a file
# of its own so that a new commit recompiles one small source and nothing
# else).
#
# ferni_build_info(<target>) adds both generated sources to <target>.

set(FERNI_VERSION_OVERRIDE "" CACHE STRING "Text put before the version in the version texts (empty: none)")

# A text made safe for a C++ string literal.
function(ferni_c_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The version of a pkg-config package, or empty when it is unknown (some
# packages ship a placeholder 0.0.0).
function(ferni_pkg_version out package)
  set(version "")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(FERNI_BI_${package} QUIET ${package})
    set(version "${FERNI_BI_${package}_VERSION}")
  endif()
  if(version STREQUAL "0.0.0")
    set(version "")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# The version of the Debian development package that provides a library,
# for libraries that state no version of their own.
function(ferni_debian_version out package)
  set(version "")
  find_program(FERNI_DPKG_QUERY dpkg-query)
  if(FERNI_DPKG_QUERY)
    execute_process(COMMAND ${FERNI_DPKG_QUERY} -W -f=\${Version} ${package}
                    OUTPUT_VARIABLE version ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(version "")
    endif()
    # the upstream part: no epoch, no repacking suffix, no Debian revision
    string(REGEX REPLACE "^[0-9]+:" "" version "${version}")
    string(REGEX REPLACE "[+~].*$" "" version "${version}")
    string(REGEX REPLACE "-[^-]*$" "" version "${version}")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

function(ferni_build_info target)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)

  # Dependency libraries, each with its version when it can be known.
  find_package(ZLIB QUIET)
  set(zlib_version "${ZLIB_VERSION}")
  if(zlib_version STREQUAL "")
    set(zlib_version "${ZLIB_VERSION_STRING}")
  endif()
  set(boost_version "${Boost_VERSION_STRING}")
  if(boost_version STREQUAL "")
    set(boost_version "${Boost_VERSION}")
  endif()
  ferni_pkg_version(re2_version re2)
  if(re2_version STREQUAL "")
    ferni_debian_version(re2_version libre2-dev)
  endif()
  ferni_pkg_version(zstd_version libzstd)
  ferni_pkg_version(nghttp2_version libnghttp2)
  set(deps
    "boost|${boost_version}"
    "fmt|${fmt_VERSION}"
    "nghttp2|${nghttp2_version}"
    "openssl|${OPENSSL_VERSION}"
    "re2|${re2_version}"
    "zlib|${zlib_version}"
    "zstd|${zstd_version}")
  set(FERNI_BI_DEPENDENCIES "")
  foreach(dep ${deps})
    string(REPLACE "|" ";" parts "${dep}")
    list(GET parts 0 path)
    list(LENGTH parts n)
    set(version "")
    if(n GREATER 1)
      list(GET parts 1 version)
    endif()
    if(NOT version STREQUAL "")
      ferni_c_string(version "${version}")
      string(APPEND FERNI_BI_DEPENDENCIES "    {\"${path}\", \"${version}\"},\n")
    endif()
  endforeach()

  set(sanitize OFF)
  if(FERNI_SANITIZE)
    set(sanitize ON)
  endif()
  set(settings
    "build.type|${CMAKE_BUILD_TYPE}"
    "cxx.standard|${CMAKE_CXX_STANDARD}"
    "sanitize|${sanitize}"
    "target.os|${CMAKE_SYSTEM_NAME}"
    "target.arch|${CMAKE_SYSTEM_PROCESSOR}")
  set(FERNI_BI_SETTINGS "")
  foreach(setting ${settings})
    string(REPLACE "|" ";" parts "${setting}")
    list(GET parts 0 key)
    list(LENGTH parts n)
    set(value "")
    if(n GREATER 1)
      list(GET parts 1 value)
    endif()
    ferni_c_string(value "${value}")
    string(APPEND FERNI_BI_SETTINGS "    {\"${key}\", \"${value}\"},\n")
  endforeach()

  ferni_c_string(FERNI_BI_VERSION "v${PROJECT_VERSION}")
  ferni_c_string(FERNI_BI_VERSION_OVERRIDE "${FERNI_VERSION_OVERRIDE}")
  ferni_c_string(FERNI_BI_TOOLCHAIN "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info_config.cc.in ${gen_dir}/build_info_config.cc @ONLY)

  # The revision is looked up on every build; the file changes only when the
  # revision, its time or the modified flag does.
  set(vcs_out ${gen_dir}/build_info_vcs.cc)
  add_custom_target(${target}_vcs_info
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${vcs_out}
            -DTEMPLATE=${PROJECT_SOURCE_DIR}/cmake/build_info_vcs.cc.in
            -P ${PROJECT_SOURCE_DIR}/cmake/FerniBuildVcs.cmake
    BYPRODUCTS ${vcs_out}
    COMMENT ""
    VERBATIM)
  target_sources(${target} PRIVATE ${gen_dir}/build_info_config.cc ${vcs_out})
  add_dependencies(${target} ${target}_vcs_info)
endfunction()
