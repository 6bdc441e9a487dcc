// The JSON room on core, reaching across to its sibling, the system room.
#pragma once
#include "core/json.h"
#include "platform/os/planted.h"
