# What the brivex-gateway Debian package holds: the program, its unit and its example
# configuration (the conffile /etc/brivex/gateway.toml).
if(TARGET brivex-gateway)
  install(TARGETS brivex-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
endif()
