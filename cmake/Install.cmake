# Installation, in four components that are also the Debian packages
# (scripts/package-debs):
#   updater    bin/Updater, bin/zentrel-watch and bin/zentrel-share, their
#              man pages and bash completions, and the udev rule
#   library    the shared device library libzentrel.so.1
#   dev        the public headers under include/zentrel/, the libzentrel.so
#              link, the archives and zentrel.pc
#   stand-ins  the zt-* programs with their man pages and READMEs
# Each package's documents go to share/doc/<package>.

# The library directory is the multiarch one wherever the compiler has a
# library architecture (Debian: lib/x86_64-linux-gnu), under any prefix: the
# dynamic linker and pkg-config look there under /usr and /usr/local alike.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
set(ZT_DOC_UPDATER ${CMAKE_INSTALL_DATAROOTDIR}/doc/zentrel-updater)
set(ZT_DOC_STAND_INS ${CMAKE_INSTALL_DATAROOTDIR}/doc/zentrel-stand-ins)

# One shared library holding the core and the object layer.
get_target_property(_zt_object_type zentrel TYPE)
if(_zt_object_type STREQUAL "INTERFACE_LIBRARY")
  set(_zt_archives zentrel_core)
else()
  set(_zt_archives zentrel_core zentrel)
endif()
add_library(zentrel_shared SHARED ${CMAKE_SOURCE_DIR}/dist/empty.cpp)
set_target_properties(zentrel_shared PROPERTIES OUTPUT_NAME zentrel
  VERSION ${PROJECT_VERSION} SOVERSION ${ZT_SOVERSION}
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
# Built from the archives' objects: linking the archives whole would name
# zentrel_core twice (directly and through zentrel), which CMake refuses.
foreach(_a ${_zt_archives})
  target_sources(zentrel_shared PRIVATE $<TARGET_OBJECTS:${_a}>)
endforeach()
# The libraries the core calls (libusb, CZMQ, ...), as the core archive names
# them; every symbol resolved when the library is made.
target_link_libraries(zentrel_shared PRIVATE $<TARGET_PROPERTY:zentrel_core,INTERFACE_LINK_LIBRARIES>)
if(NOT ZT_SANITIZE)
  target_link_options(zentrel_shared PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(zentrel_core PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
if(NOT _zt_object_type STREQUAL "INTERFACE_LIBRARY")
  set_target_properties(zentrel PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
endif()

install(TARGETS Updater zentrel-share RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
# Libraries are not executables: 0644, as Debian wants them.
install(TARGETS zentrel_shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(_a ${_zt_archives})
  install(FILES $<TARGET_FILE:${_a}> DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endforeach()

# The public headers: the object layer's and the core's interfaces and the
# platform utilities they name (files, mutexes, threads, time, directories).
# Not installed: the private halves of the link and the FIFO (*_impl.h,
# *_internal.h, the writes record, the FIFO queue, the UEI filters) and the
# Linux transports behind aStream_Create* and the discovery functions.
# They land flat in include/zentrel/, so a program writes
# #include <zentrel/Module.h> and the headers' own "aError.h" includes find
# their neighbours.
set(ZT_PUBLIC_HEADERS
  lib/Module.h lib/Link.h lib/Entity.h lib/SystemClass.h lib/I2CClass.h
  lib/common/aLink.h lib/common/aPacket.h lib/common/packetfifo.h lib/common/aStream.h
  lib/common/aUEI.h lib/common/aVersion.h lib/common/aDefs.h lib/common/aError.h
  lib/common/discover.h lib/common/aMulticast.h lib/common/zBeaconInterface.h
  lib/common/aServer_ZeroMQ.h lib/common/aStream_ZeroMQClient.h
  lib/unix/unix_file.h lib/unix/unix_mutex.h lib/unix/unix_thread.h lib/unix/unix_time.h
  lib/unix/aDirectory.h)
list(TRANSFORM ZT_PUBLIC_HEADERS PREPEND ${CMAKE_SOURCE_DIR}/)
# aVersion.h takes the version numbers from the build's generated header.
list(APPEND ZT_PUBLIC_HEADERS ${CMAKE_BINARY_DIR}/include/aVersionBuild.h)
install(FILES ${ZT_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zentrel COMPONENT dev)

# pkg-config: -lzentrel is the shared library. Requires.private names the
# libraries the core calls, for a static link of the archives.
list(TRANSFORM _zt_archives PREPEND "-l" OUTPUT_VARIABLE _zt_static_libs)
list(REMOVE_ITEM _zt_static_libs "-lzentrel")
string(JOIN " " ZT_PC_LIBS_PRIVATE ${_zt_static_libs})
set(ZT_PC_REQUIRES_PRIVATE "libusb-1.0 libczmq libzmq")
# The prefix is found from where the file lies, so the tree can be moved.
file(RELATIVE_PATH ZT_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" ZT_PC_TO_PREFIX "${ZT_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/dist/zentrel.pc.in ${CMAKE_BINARY_DIR}/zentrel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zentrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The udev rule, with the module vendor id read from discover.h. udev reads
# it under the prefixes /usr and /usr/local only (README: Installing).
configure_file(${CMAKE_SOURCE_DIR}/dist/60-zentrel.rules.in ${CMAKE_BINARY_DIR}/dist/60-zentrel.rules @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dist/60-zentrel.rules DESTINATION lib/udev/rules.d COMPONENT updater)
install(FILES ${CMAKE_BINARY_DIR}/Updater.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT updater)
install(TARGETS zentrel-watch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
install(FILES ${CMAKE_SOURCE_DIR}/dist/man/zentrel-watch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT updater)
install(FILES ${CMAKE_SOURCE_DIR}/dist/Updater.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME Updater COMPONENT updater)
install(FILES ${CMAKE_SOURCE_DIR}/dist/man/zentrel-share.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT updater)
install(FILES ${CMAKE_SOURCE_DIR}/dist/zentrel-share.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zentrel-share COMPONENT updater)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${ZT_DOC_UPDATER} COMPONENT updater)
# The guide to the library and its examples go with the headers.
install(FILES ${CMAKE_SOURCE_DIR}/docs/library.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzentrel-dev COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/examples/list_modules.cpp ${CMAKE_SOURCE_DIR}/examples/module_info.cpp
              ${CMAKE_SOURCE_DIR}/examples/watch_value.cpp ${CMAKE_SOURCE_DIR}/examples/store_slot.cpp
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzentrel-dev/examples COMPONENT dev)

# Stand-ins: every zt-* program of sim/<name>/ with its man page
# dist/man/<program>.1, and that folder's README.
file(GLOB _zt_sim_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/sim/*)
foreach(_dir ${_zt_sim_dirs})
  if(NOT IS_DIRECTORY ${_dir} OR NOT EXISTS ${_dir}/CMakeLists.txt)
    continue()
  endif()
  get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE" AND _t MATCHES "^zt-")
      install(TARGETS ${_t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT stand-ins)
      if(NOT EXISTS ${CMAKE_SOURCE_DIR}/dist/man/${_t}.1)
        message(FATAL_ERROR "stand-in ${_t} has no man page dist/man/${_t}.1")
      endif()
      install(FILES ${CMAKE_SOURCE_DIR}/dist/man/${_t}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT stand-ins)
    endif()
  endforeach()
  get_filename_component(_name ${_dir} NAME)
  if(EXISTS ${_dir}/README.md)
    install(FILES ${_dir}/README.md DESTINATION ${ZT_DOC_STAND_INS}/${_name} COMPONENT stand-ins)
  endif()
endforeach()

# The Debian changelog, whose top entry carries the project's version.
configure_file(${CMAKE_SOURCE_DIR}/dist/changelog.in ${CMAKE_BINARY_DIR}/dist/changelog @ONLY)

# What scripts/package-debs needs to know of this tree.
file(WRITE ${CMAKE_BINARY_DIR}/dist/packaging.env
     "version=${PROJECT_VERSION}\nsoversion=${ZT_SOVERSION}\n"
     "libdir=${CMAKE_INSTALL_LIBDIR}\nsanitize=${ZT_SANITIZE}\nbuild_type=${CMAKE_BUILD_TYPE}\n")
