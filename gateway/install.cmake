# What the brivex-gateway Debian package holds: the program, its systemd unit and its
# configuration (the conffile /etc/brivex/gateway.toml, from gateway.toml.example).
# The man pages are installed by docs/, with the others.
if(TARGET brivex-gateway)
  install(TARGETS brivex-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
endif()

# For /usr, Debian's places: /etc and, on bookworm, /lib/systemd/system (lintian wants
# units there until the /usr merge is finished). Under another prefix, beside it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(BRIVEX_SYSTEMD_UNIT_DIR /lib/systemd/system)
else()
  set(BRIVEX_SYSTEMD_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/brivex-gateway.service
  DESTINATION ${BRIVEX_SYSTEMD_UNIT_DIR} COMPONENT gateway)
get_filename_component(config_dir ${BRIVEX_GATEWAY_CONFIG_FILE} DIRECTORY)
get_filename_component(config_name ${BRIVEX_GATEWAY_CONFIG_FILE} NAME)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/gateway.toml.example
  DESTINATION ${config_dir} RENAME ${config_name} COMPONENT gateway)
