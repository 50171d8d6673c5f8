# Writes <build>/generated/orvexium/BuildInfo.h at configure time:
#   ORVEXIUM_VERSION            the project version ("21.0.0.0")
#   ORVEXIUM_BUILD_DESCRIPTION  `git describe` of the tree, "unknown" outside git
#   ORVEXIUM_BUILD_DATE, ORVEXIUM_BUILD_TIME
#                               when the build was configured (UTC), as
#                               "2026-12-14" and "21:55:09"
#   ORVEXIUM_GIT_REMOTE         the address of the source repository: the
#                               tree's "origin" remote without any user name
#                               or password in it, "unknown" without one;
#                               -DORVEXIUM_GIT_REMOTE=<address> sets it
# The time is the build description's, not the compiler's __DATE__/__TIME__:
# with ccache a cached object would report the build that first compiled it.
# Only the program's entry point and its version reports include the header,
# so a new description recompiles little.

execute_process(
  COMMAND git describe --always --dirty --tags
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE ORVEXIUM_BUILD_DESCRIPTION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT ORVEXIUM_BUILD_DESCRIPTION)
  set(ORVEXIUM_BUILD_DESCRIPTION "unknown")
endif()
if(NOT DEFINED ORVEXIUM_GIT_REMOTE)
  execute_process(
    COMMAND git remote get-url origin
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE ORVEXIUM_GIT_REMOTE
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()
# the program reports it to its clients: no credentials
string(REGEX REPLACE "://[^/@]*@" "://" ORVEXIUM_GIT_REMOTE "${ORVEXIUM_GIT_REMOTE}")
if(NOT ORVEXIUM_GIT_REMOTE)
  set(ORVEXIUM_GIT_REMOTE "unknown")
endif()
string(TIMESTAMP ORVEXIUM_BUILD_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP ORVEXIUM_BUILD_TIME "%H:%M:%S" UTC)

set(ORVEXIUM_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildInfo.h.in
  ${ORVEXIUM_GENERATED_INCLUDE}/orvexium/BuildInfo.h @ONLY)
