// The network room on the system room, reaching up to the SSH room.
#pragma once
#include "platform/os/planted.h"
#include "platform/ssh/planted.h"
