# The one version is project()'s. Operators know it as the major number and a two-digit minor ("1.00"
# for 1.0.0); a patch release adds its number ("1.00.1") so that two releases never read alike. The
# package carries PROJECT_VERSION as it is; Windows gets all four numbers.
set(CORVANE_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
set(CORVANE_VERSION_MINOR ${PROJECT_VERSION_MINOR})
set(CORVANE_VERSION_PATCH ${PROJECT_VERSION_PATCH})
if(CORVANE_VERSION_PATCH STREQUAL "")
    set(CORVANE_VERSION_PATCH 0)
endif()
if(CORVANE_VERSION_MINOR LESS 10)
    set(CORVANE_VERSION_TEXT "${CORVANE_VERSION_MAJOR}.0${CORVANE_VERSION_MINOR}")
else()
    set(CORVANE_VERSION_TEXT "${CORVANE_VERSION_MAJOR}.${CORVANE_VERSION_MINOR}")
endif()
if(NOT CORVANE_VERSION_PATCH EQUAL 0)
    string(APPEND CORVANE_VERSION_TEXT ".${CORVANE_VERSION_PATCH}")
endif()

set(CORVANE_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CORVANE_GENERATED_DIR}/version.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane.rc.in ${CORVANE_GENERATED_DIR}/corvane.rc @ONLY)
