# Debian packages made by CPack (scripts/package): zentrel-updater with the
# program, the library and its files, and zentrel-stand-ins with the stand-ins.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentrel)
set(CPACK_PACKAGE_VENDOR "Halvorn")
set(CPACK_PACKAGE_CONTACT "Halvorn <support@halvorn.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Maintenance tool and device library for Halvorn Zentrel modules")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater stand-ins)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME zentrel-updater)
set(CPACK_DEBIAN_UPDATER_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_STAND-INS_PACKAGE_NAME zentrel-stand-ins)
set(CPACK_DEBIAN_STAND-INS_PACKAGE_DEPENDS "zentrel-updater (= ${PROJECT_VERSION}), umockdev")
set(CPACK_COMPONENT_UPDATER_DESCRIPTION
    "Updater discovers Zentrel modules, downloads firmware builds from the update server, updates and recovers modules.")
set(CPACK_COMPONENT_STAND-INS_DESCRIPTION
    "Stand-ins for the update server, modules (on a virtual USB bus, TCP or a pty) and boot ROMs, to try Updater without hardware.")
# The udev rule takes effect on installation.
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/dist/postinst)
include(CPack)
