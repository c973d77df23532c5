# Runs at install time and writes the pkg-config files for the prefix really installed to, which
# `cmake --install --prefix` may change after configuring.
# Set by the install rule: CAMRES_PC_TEMPLATE_DIR, CAMRES_PC_WORK_DIR, CAMRES_PC_NAMES,
# CAMRES_PC_LIBDIR and CAMRES_PC_INCLUDEDIR (relative to the prefix, or absolute),
# CAMRES_PC_SYSTEM_DIRS (where the linker looks anyway: no rpath there), PROJECT_VERSION, CAMRES_PC_DL.

set(CAMRES_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(_full_libdir "${CAMRES_PC_LIBDIR}")
if(NOT IS_ABSOLUTE "${_full_libdir}")
  set(_full_libdir "${CMAKE_INSTALL_PREFIX}/${CAMRES_PC_LIBDIR}")
  set(CAMRES_PC_LIBDIR "\${prefix}/${CAMRES_PC_LIBDIR}")
endif()
if(NOT IS_ABSOLUTE "${CAMRES_PC_INCLUDEDIR}")
  set(CAMRES_PC_INCLUDEDIR "\${prefix}/${CAMRES_PC_INCLUDEDIR}")
endif()
set(CAMRES_PC_RPATH "-Wl,-rpath,\${libdir}")
list(FIND CAMRES_PC_SYSTEM_DIRS "${_full_libdir}" _system)
if(NOT _system EQUAL -1)
  set(CAMRES_PC_RPATH "")
endif()

foreach(_name ${CAMRES_PC_NAMES})
  configure_file("${CAMRES_PC_TEMPLATE_DIR}/${_name}.pc.in" "${CAMRES_PC_WORK_DIR}/${_name}.pc" @ONLY)
  file(INSTALL "${CAMRES_PC_WORK_DIR}/${_name}.pc" DESTINATION "${_full_libdir}/pkgconfig")
endforeach()
