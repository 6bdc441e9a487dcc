// A module may include its own files and those below it.
#pragma once
#include "core/planted.h"
