// The SSH room on the network room, reaching across to the JSON room and to a
// header of the floor itself, which is no module.
#pragma once
#include "platform/net/planted.h"
#include "platform/json/planted.h"
#include "platform/loop.h"
