# cmake --install and the Debian package (make package).

# The one place that names the package's maintainer: the control file, the
# changelog and the copyright file all take it from here.
set(VANTREL_MAINTAINER "vantrel maintainers <vantrel@example.org>" CACHE STRING
  "Maintainer of the Debian package, as: name <address>")

# The changelog's newest entry is the release: a version bump without its
# entry would ship a package whose changelog contradicts it.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog.in changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^vantrel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog.in: the newest entry is not ${PROJECT_VERSION}: ${changelog_head}")
endif()

# Debian wants the manual page and the changelog compressed, reproducibly
# (gzip -n: no name, no time stamp). Made at configure time so that cpack,
# which installs without building, always finds them; editing a source
# re-runs the configuration.
set(package_dir ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${package_dir}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${package_dir}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/vantrel.8 ${package_dir}/vantrel.8 COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/vantrelctl.8 ${package_dir}/vantrelctl.8 COPYONLY)
foreach(file changelog vantrel.8 vantrelctl.8)
  execute_process(COMMAND gzip -9nf ${package_dir}/${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

install(TARGETS vantrel vantrelctl RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/vantrel.yaml DESTINATION /etc/quensa-exporter)
# The socket unit ships disabled: socket activation is the administrator's choice.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/vantrel.service ${PROJECT_SOURCE_DIR}/packaging/vantrel.socket
  DESTINATION lib/systemd/system)
install(FILES ${package_dir}/vantrel.8.gz ${package_dir}/vantrelctl.8.gz DESTINATION share/man/man8)
# Every page of docs/ beside the README, uncompressed: the alerts'
# runbook_url points at runbook.md there.
file(GLOB doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${doc_pages}
  ${package_dir}/copyright ${package_dir}/changelog.gz
  DESTINATION share/doc/vantrel)
# The monitoring mixin, rendered: the alerts' runbook_url points at the
# runbook above.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/alerts.yml ${PROJECT_SOURCE_DIR}/packaging/mixin/rules.yml
  DESTINATION share/vantrel)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/mixin/dashboards/vantrel.json
  DESTINATION share/vantrel/dashboards)
install(DIRECTORY DESTINATION /var/log/quensa-exporter)

set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VANTREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Prometheus exporter of ipset entry counts")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/packaging/description)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# passwd: useradd in postinst; init-system-helpers: deb-systemd-helper and
# deb-systemd-invoke in the maintainer scripts, at the version debhelper
# required for them (it is essential, so only a versioned dependency says
# anything); procps: /bin/kill, the unit's ExecReload (a minimal system has
# none). runuser, for the upgrade's check, is in util-linux, which is
# essential.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, init-system-helpers (>= 1.18~), procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
