// A core header that reaches up to the machine commands.
#pragma once
#include "machine/dispatch.h"
