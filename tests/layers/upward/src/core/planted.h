// A core header that reaches up to the command layer.
#pragma once
#include "commands/dispatch.h"
