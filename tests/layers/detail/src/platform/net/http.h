// A room may include its own details.
#pragma once
#include "platform/net/detail/socket.h"
