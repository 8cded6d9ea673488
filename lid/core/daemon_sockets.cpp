#include "lid/core/daemon_sockets.h"

tcp::connection thePort;
