// Placeholder until the configuration lands.
#include "config.h"

server_config config;
void parse_config() { config.port = 8888; }
