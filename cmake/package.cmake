# Installation, the Debian package, the static binary of the container image, and the tests of
# what is deployed (tests/deploy/).
#
#   cmake --install build --prefix DIR
#       DIR/bin/tictactoe-bot and DIR/share/tictactoe-bot/arena.html
#   cpack --config build/CPackConfig.cmake -B build/package
#       the Debian package, which adds the systemd unit
#   cmake --build build --target tictactoe-bot-static
#   cmake --install build --component image --prefix build/image --strip
#       the build context of deploy/Containerfile

include(GNUInstallDirs)

install(TARGETS tictactoe-bot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES arena.html DESTINATION ${CMAKE_INSTALL_DATADIR}/tictactoe-bot)
# Debian 12 keeps packaged units in /lib. The path is absolute, so the unit is a component of its
# own that only the package asks for: a plain `cmake --install` never writes outside its prefix.
install(FILES deploy/systemd/tictactoe-bot.service DESTINATION /lib/systemd/system
        COMPONENT systemd EXCLUDE_FROM_ALL)

# The image's binary: the same objects, linked with -static so that it runs on an empty base.
# glibc warns that getaddrinfo would need its shared libraries at run time; it is called only
# when -listen-addr names a host, and the image listens on ":5000". Not part of `all`, and not
# made where the libraries are instrumented (sanitizer runtimes do not link statically).
if(TICTACTOE_SANITIZE OR TICTACTOE_FUZZ)
  set(TICTACTOE_INSTRUMENTED ON)
else()
  set(TICTACTOE_INSTRUMENTED OFF)
endif()
if(NOT TICTACTOE_INSTRUMENTED)
  add_executable(tictactoe-bot-static EXCLUDE_FROM_ALL main.cpp)
  target_link_libraries(tictactoe-bot-static PRIVATE bot server)
  target_link_options(tictactoe-bot-static PRIVATE -static)
  set_target_properties(tictactoe-bot-static PROPERTIES OUTPUT_NAME tictactoe-bot
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/static)
  install(TARGETS tictactoe-bot-static RUNTIME DESTINATION bin COMPONENT image EXCLUDE_FROM_ALL)
  install(FILES arena.html DESTINATION share/tictactoe-bot COMPONENT image EXCLUDE_FROM_ALL)
endif()

set(TICTACTOE_MAINTAINER "Tic-tac-toe bot maintainers <tictactoe-bot@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tictactoe-bot)
set(CPACK_PACKAGE_CONTACT "${TICTACTOE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tic-tac-toe bot served over HTTP")
set(CPACK_PACKAGE_DESCRIPTION
    "Game hosts POST JSON questions to the bot: it answers init with its name, and\n\
play-turn with the cell it plays, found by an exhaustive search of the game tree.\n\
It also serves an arena page under /arena. The systemd unit tictactoe-bot.service\n\
runs it on port 5000; installing the package does not enable it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/" "${CMAKE_BINARY_DIR};${PROJECT_NAME};systemd;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(TICTACTOE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TICTACTOE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(TICTACTOE_TESTS)
  find_package(Python3 COMPONENTS Interpreter)
  find_program(TICTACTOE_DPKG_DEB dpkg-deb)
  set(deploy_tests ${PROJECT_SOURCE_DIR}/tests/deploy)
  set(deploy_scratch ${CMAKE_BINARY_DIR}/deploy-test)
  # Each test skips (77) when its tool is missing or does not work on this machine.
  function(tictactoe_deploy_test name script)
    add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${deploy_tests}/${script}
             --source ${PROJECT_SOURCE_DIR} --build ${CMAKE_BINARY_DIR} --cmake ${CMAKE_COMMAND}
             --bot $<TARGET_FILE:tictactoe-bot> --scratch ${deploy_scratch}/${name} ${ARGN})
    set_tests_properties(${name} PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77
                         ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  endfunction()

  if(Python3_Interpreter_FOUND)
    if(CMAKE_CPACK_COMMAND AND TICTACTOE_DPKG_DEB)
      tictactoe_deploy_test(deploy_debian_package package_test.py --cpack ${CMAKE_CPACK_COMMAND}
                            --version ${PROJECT_VERSION}
                            --shlibdeps $<IF:$<BOOL:${TICTACTOE_DPKG_SHLIBDEPS}>,on,off>)
      # cpack builds the preinstall target: one build tool at a time in this tree.
      set_tests_properties(deploy_debian_package PROPERTIES RESOURCE_LOCK build_tree)
    endif()
    # The unit runs the release binary: an instrumented one makes other system calls.
    tictactoe_deploy_test(deploy_systemd_unit systemd_unit_test.py
                          --instrumented ${TICTACTOE_INSTRUMENTED})
    tictactoe_deploy_test(deploy_k8s_manifests k8s_manifests_test.py --version ${PROJECT_VERSION})
    find_program(TICTACTOE_NGINX nginx PATHS /usr/sbin)
    if(TICTACTOE_NGINX)
      tictactoe_deploy_test(deploy_nginx_failover nginx_failover_test.py --nginx ${TICTACTOE_NGINX})
      # Three replicas, nginx and the load client want the machine to themselves.
      set_tests_properties(deploy_nginx_failover PROPERTIES RUN_SERIAL ON)
    endif()
    # The fleet (scripts/fleet): replicas on simulated hosts behind the HAProxy front, one fault
    # per test under a good and a bad client. They skip without root, haproxy, nftables or vde,
    # and where the build is instrumented (their time limits are for the release binary).
    tictactoe_deploy_test(deploy_fleet_front fleet_front_test.py
                          --instrumented ${TICTACTOE_INSTRUMENTED})
    set(fleet_tests deploy_fleet_front)
    foreach(fault kill freeze cut delay upgrade kill2 kill2_reloads master worker takeover)
      tictactoe_deploy_test(deploy_fleet_${fault} fleet_faults_test.py --fault ${fault}
                            --instrumented ${TICTACTOE_INSTRUMENTED})
      list(APPEND fleet_tests deploy_fleet_${fault})
    endforeach()
    # What an operator does to a running fleet: limits, reloads, a slow replica, retries, scaling,
    # and all of it in one run (40 s here; --seconds 300 by hand for the five-minute check).
    foreach(case limits reload slow retries scale operations)
      tictactoe_deploy_test(deploy_fleet_${case} fleet_ops_test.py --case ${case}
                            --instrumented ${TICTACTOE_INSTRUMENTED})
      list(APPEND fleet_tests deploy_fleet_${case})
    endforeach()
    # Alerts that reach the fleet's receiver: the dead-man's switch, a replica down, a wrong
    # build, unanswered questions, Prometheus's history across down and up.
    tictactoe_deploy_test(deploy_fleet_alerts fleet_alerts_test.py
                          --instrumented ${TICTACTOE_INSTRUMENTED})
    list(APPEND fleet_tests deploy_fleet_alerts)
    # Changes that check themselves: builds asked the golden set before they serve, reloads
    # reverted when the new worker answers it wrong.
    tictactoe_deploy_test(deploy_golden_set fleet_changes_test.py --case golden
                          --instrumented ${TICTACTOE_INSTRUMENTED})
    foreach(case builds reload)
      tictactoe_deploy_test(deploy_fleet_changes_${case} fleet_changes_test.py --case ${case}
                            --instrumented ${TICTACTOE_INSTRUMENTED})
      list(APPEND fleet_tests deploy_fleet_changes_${case})
    endforeach()
    set_tests_properties(deploy_fleet_changes_builds PROPERTIES TIMEOUT 150)
    # Their latencies and time limits want the machine to themselves.
    set_tests_properties(${fleet_tests} PROPERTIES RUN_SERIAL ON)
    set_tests_properties(deploy_fleet_alerts PROPERTIES TIMEOUT 150)
    set_tests_properties(deploy_fleet_slow deploy_fleet_reload deploy_fleet_operations
                         PROPERTIES TIMEOUT 120)
    # The alert rules and the scrape configuration, with promtool.
    tictactoe_deploy_test(deploy_prometheus_rules prometheus_rules_test.py)
    if(TARGET tictactoe-bot-static)
      tictactoe_deploy_test(deploy_container_image image_test.py)
      set_tests_properties(deploy_container_image PROPERTIES RESOURCE_LOCK build_tree)
    endif()
  endif()
endif()
