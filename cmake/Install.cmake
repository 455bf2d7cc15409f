# Installation: the program, the device library (static and shared, headers,
# pkg-config file), the stand-ins with their READMEs, the udev rule, the man
# page and the bash completion, in the usual places under the prefix.
set(CMAKE_INSTALL_DOCDIR share/doc/zentrel CACHE PATH "Documentation directory")
include(GNUInstallDirs)

# One shared library holding the core and the object layer.
get_target_property(_zt_object_type zentrel TYPE)
if(_zt_object_type STREQUAL "INTERFACE_LIBRARY")
  set(_zt_archives zentrel_core)
else()
  set(_zt_archives zentrel_core zentrel)
endif()
add_library(zentrel_shared SHARED ${CMAKE_SOURCE_DIR}/dist/empty.cpp)
set_target_properties(zentrel_shared PROPERTIES OUTPUT_NAME zentrel
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
# Built from the archives' objects: linking the archives whole would name
# zentrel_core twice (directly and through zentrel), which CMake refuses.
foreach(_a ${_zt_archives})
  target_sources(zentrel_shared PRIVATE $<TARGET_OBJECTS:${_a}>)
endforeach()
# The libraries the core calls (libusb, CZMQ, ...), as the core archive names them.
target_link_libraries(zentrel_shared PRIVATE $<TARGET_PROPERTY:zentrel_core,INTERFACE_LINK_LIBRARIES>)
set_target_properties(zentrel_core PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
if(NOT _zt_object_type STREQUAL "INTERFACE_LIBRARY")
  set_target_properties(zentrel PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
endif()

install(TARGETS Updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT updater)
install(TARGETS zentrel_shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT updater NAMELINK_COMPONENT updater)
foreach(_a ${_zt_archives})
  install(FILES $<TARGET_FILE:${_a}> DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT updater)
endforeach()
file(GLOB _zt_headers CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/lib/*.h ${CMAKE_SOURCE_DIR}/lib/common/*.h ${CMAKE_SOURCE_DIR}/lib/unix/*.h)
install(FILES ${_zt_headers} ${CMAKE_BINARY_DIR}/include/aVersionBuild.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zentrel COMPONENT updater)

# pkg-config: -lzentrel is the shared library; a static link also takes the
# core archive and the libraries the core calls.
list(TRANSFORM _zt_archives PREPEND "-l" OUTPUT_VARIABLE _zt_static_libs)
list(REMOVE_ITEM _zt_static_libs "-lzentrel")
string(JOIN " " ZT_PC_LIBS_PRIVATE ${_zt_static_libs})
set(ZT_PC_REQUIRES_PRIVATE "libusb-1.0")
foreach(_pc libczmq hidapi-hidraw)
  if(TARGET PkgConfig::${_pc} OR DEFINED ${_pc}_FOUND)
    string(APPEND ZT_PC_REQUIRES_PRIVATE " ${_pc}")
  endif()
endforeach()
# The prefix is found from where the file lies, so the tree can be moved.
file(RELATIVE_PATH ZT_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" ZT_PC_TO_PREFIX "${ZT_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/dist/zentrel.pc.in ${CMAKE_BINARY_DIR}/zentrel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zentrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT updater)

install(FILES ${CMAKE_SOURCE_DIR}/dist/60-zentrel.rules DESTINATION lib/udev/rules.d COMPONENT updater)
install(FILES ${CMAKE_BINARY_DIR}/Updater.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT updater)
install(FILES ${CMAKE_SOURCE_DIR}/dist/Updater.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME Updater COMPONENT updater)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT updater)

# Stand-ins: every zt-* program of sim/<name>/, with that folder's README.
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
    endif()
  endforeach()
  get_filename_component(_name ${_dir} NAME)
  if(EXISTS ${_dir}/README.md)
    install(FILES ${_dir}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/stand-ins/${_name} COMPONENT stand-ins)
  endif()
endforeach()
