// The system room on core, reaching across to its sibling, the JSON room.
#pragma once
#include "core/error.h"
#include "platform/json/planted.h"
