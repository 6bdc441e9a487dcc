// A header of the system room that reaches up to the network room.
#pragma once
#include "platform/net/http.h"
