// A room may include the rooms below it.
#pragma once
#include "platform/os/planted.h"
