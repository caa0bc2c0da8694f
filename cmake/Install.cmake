# What `cmake --install` puts where, and the .deb that CPack builds from it.
include(GNUInstallDirs)

set(TARNWICK_INSTALLED_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/tarnwick)
# The pkexec restart runs the installed program straight away when this action exists.
set(TARNWICK_POLKIT_ACTION org.tarnwick.tarnwick)
set(TARNWICK_POLKIT_DIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/polkit-1/actions)
# polkit reads actions from /usr/share only: the restart relies on the action there.
target_compile_definitions(tarnwick_dialogs PRIVATE
  TARNWICK_INSTALLED_PROGRAM="${TARNWICK_INSTALLED_PROGRAM}"
  TARNWICK_POLKIT_POLICY="/usr/share/polkit-1/actions/${TARNWICK_POLKIT_ACTION}.policy")
configure_file(${CMAKE_SOURCE_DIR}/resources/polkit/${TARNWICK_POLKIT_ACTION}.policy.in
  ${CMAKE_BINARY_DIR}/generated/${TARNWICK_POLKIT_ACTION}.policy @ONLY)

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tarnwick-tools RUNTIME DESTINATION lib/tarnwick)
install(FILES resources/tarnwick.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES resources/tarnwick.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
install(FILES resources/tarnwick.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CMAKE_BINARY_DIR}/generated/tarnwick.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/generated/tarnwick.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarnwick)
install(FILES ${CMAKE_BINARY_DIR}/generated/${TARNWICK_POLKIT_ACTION}.policy
  DESTINATION ${TARNWICK_POLKIT_DIR})
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnwick)
install(FILES ${CMAKE_BINARY_DIR}/generated/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnwick)
# The synthetic target builder is a test and sample tool: only on request
# (cmake --install build --component samples).
install(TARGETS tarnwick-mktarget RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT samples EXCLUDE_FROM_ALL)

# The package's changelog (a native package's changelog.gz).
file(WRITE ${CMAKE_BINARY_DIR}/generated/changelog
  "tarnwick (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- Tarnwick developers <developers@tarnwick.invalid>  Mon, 21 Dec 2026 12:00:00 +0000\n")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/generated/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/generated/changelog)
add_custom_target(tarnwick-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/generated/changelog.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarnwick developers <developers@tarnwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "maintenance tool for offline Windows 6.x installations")
set(CPACK_PACKAGE_DESCRIPTION
  "Tarnwick services Windows 6.0, 6.1 and 6.2 installations from Linux while they
are offline: a Windows partition mounted with ntfs-3g or ntfs3, a folder
holding a copied or mounted system, or a disk image.

It cleans up after Windows updates (a catalogue of cleanable locations and the
superseded component versions in the component store, which are relinked to
the kept version, never simply deleted) and shows the component store. Its
interface is Chinese dialogs; a command-line front end runs the same engine.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Shared libraries by dpkg-shlibdeps; what the program starts or loads otherwise by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "ntfs-3g, fonts-wqy-microhei, qt6-qpa-plugins, qemu-utils, qemu-system-common")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wimtools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Unspecified)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
