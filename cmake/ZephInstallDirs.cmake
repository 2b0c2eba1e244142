# Where an installed build puts what is not covered by GNUInstallDirs, and
# how its programs find the project's shared libraries.

# Installed into the system's library directory (a /usr prefix, as the
# Debian packages are), the libraries are found by the dynamic loader and
# nothing carries a run path. Installed elsewhere (/usr/local, /opt/...),
# every binary gets the library directory as its run path, so that it needs
# no LD_LIBRARY_PATH. The build tree always uses CMake's build run paths.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}"
     _zeph_libdir_is_system)
if(_zeph_libdir_is_system EQUAL -1)
  set(CMAKE_INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  set(CMAKE_INSTALL_RPATH "")
endif()

# The service: systemd's unit directory (from systemd's pkg-config file when
# installing under /usr, where the system's units live), the service
# account and its KX_HOME.
set(_zeph_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(_zeph_pc_unit_dir systemd systemdsystemunitdir)
  if(_zeph_pc_unit_dir)
    set(_zeph_unit_dir "${_zeph_pc_unit_dir}")
  endif()
endif()
set(ZEPH_SYSTEMD_UNIT_DIR "${_zeph_unit_dir}" CACHE PATH
    "Directory for the queue manager's systemd unit")
set(ZEPH_SERVICE_USER kx CACHE STRING
    "Account the queue-manager service runs as")
set(ZEPH_SERVICE_HOME "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/kx" CACHE PATH
    "KX_HOME of the queue-manager service")
# The system-wide configuration naming the service's home and account, read
# by kxqm and the bindings (kx/common/paths.h).
set(ZEPH_SYSTEM_CONFIG "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kx/kx.conf" CACHE
    FILEPATH "System-wide KX configuration: the service's home and account")
set(ZEPH_SERVICE_SETTINGS "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kx/qmgrs" CACHE
    PATH "Where the service's queue managers keep their settings files")
