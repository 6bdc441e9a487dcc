// A room above the network room that reaches into its details.
#pragma once
#include "platform/net/http.h"
#include "platform/net/detail/socket.h"
